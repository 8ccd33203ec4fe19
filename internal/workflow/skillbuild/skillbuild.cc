#include "internal/workflow/skillbuild/skillbuild.h"

#include <map>

#include "base/path.h"
#include "base/repo_file.h"
#include "internal/scripthost/scripthost.h"
#include "internal/workflow/skillbuild/builtins.h"
#include "internal/workflow/wfextract/wfextract.h"

namespace ostrel::workflow::skillbuild {
namespace {

constexpr std::string_view kSkillsDir = ".agents/skills";

using StageCtor = scripthost::Func<Stage()>;
using StageRun = scripthost::Func<base::Error(scripthost::GoContext, TaskContext*)>;
using NamedStageCtor = scripthost::Func<std::tuple<std::string, StageRun>()>;

base::Result<Stage> Construct(const base::Context& ctx, const std::shared_ptr<scripthost::Interpreter>& in,
                              std::string_view src) {
  auto first = scripthost::Resolve<StageCtor>(ctx, in, src, "main.Stage");
  if (first.ok()) return (*first)(ctx);
  // Only a value of another type may be the second form.
  if (!first.error().message().starts_with("main.Stage is ")) return first.error();
  auto second = scripthost::Resolve<NamedStageCtor>(ctx, in, "", "main.Stage");
  if (!second.ok()) return first.error();
  auto made = (*second)(ctx);
  if (!made.ok()) return made.error();
  auto [name, run] = *std::move(made);
  Stage stage{.name = std::move(name)};
  if (run) {
    stage.run = [run = run](const base::Context& c, TaskContext& tc) { return run(c, scripthost::GoContext{}, &tc); };
  }
  return stage;
}

}  // namespace

base::Result<Stage> LoadStage(const base::Context& ctx, std::string_view name, std::string_view src,
                              const base::Logger& log) {
  return scripthost::Safe<Stage>(name, [&]() -> base::Result<Stage> {
    auto in = wfextract::NewInterpreter(ctx, log, name);
    if (!in.ok()) return in.error();
    return Construct(ctx, *in, src);
  });
}

base::Result<Workflow> BuildWorkflow(const base::Context& ctx, const std::string& worktree,
                                     const skill::CatalogEntry& entry, const base::Logger& log) {
  Workflow wf{.name = entry.workflow};
  auto names = skill::ListPluginFiles(worktree, entry.dir);
  if (!names.ok()) {
    if (base::Is(names.error(), base::ErrNotExist)) return wf;
    return names.error();
  }
  const std::string dir = base::Join(kSkillsDir, entry.dir, "plugins");
  for (const std::string& name : *names) {
    auto src = base::ReadRepoFile(ctx, worktree, base::Join(dir, name), base::kMaxRepoScriptBytes);
    if (!src.ok()) {
      log.Warn("skipping unreadable stage plugin", {{"plugin", name}, {"err", src.error()}});
      continue;
    }
    auto stage = LoadStage(ctx, name, *src, log);
    if (!stage.ok()) {
      log.Warn("skipping broken stage plugin", {{"plugin", name}, {"err", stage.error()}});
      continue;
    }
    wf.stages.push_back(*std::move(stage));
  }
  return wf;
}

base::Error MergeSkillWorkflows(const base::Context& ctx, const std::string& worktree, Registry& registry,
                                const base::Logger& log) {
  std::map<std::string, std::string> registered_by;  // workflow name to skill directory
  for (const skill::CatalogEntry& entry : skill::Catalog(ctx, worktree)) {
    if (entry.workflow.empty()) continue;
    auto wf = BuildWorkflow(ctx, worktree, entry, log);
    if (!wf.ok()) {
      log.Warn("skipping broken skill workflow",
               {{"workflow", entry.workflow}, {"skill", entry.dir}, {"err", wf.error()}});
      continue;
    }
    if (wf->stages.empty()) continue;
    if (auto it = registered_by.find(entry.workflow); it != registered_by.end()) {
      log.Warn("duplicate workflow name across skills  --  overriding",
               {{"workflow", entry.workflow}, {"skill", entry.dir}, {"previous_skill", it->second}});
    }
    registered_by[entry.workflow] = entry.dir;
    registry[entry.workflow] = *std::move(wf);
  }
  return {};
}

base::Result<Registry> BuildRegistry(const base::Context& ctx, const std::string& worktree,
                                     const base::Logger& log) {
  Registry registry = Builtins();
  if (auto err = MergeSkillWorkflows(ctx, worktree, registry, log)) return err;
  return registry;
}

}  // namespace ostrel::workflow::skillbuild
