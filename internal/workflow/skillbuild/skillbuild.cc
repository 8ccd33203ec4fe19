/*
 * Builds a task run's registry by loading Go stage plugins from the worktree's skills over the
 * built-in workflows. MergeSkillWorkflows goes through the skill catalogue, Build reads and loads
 * one skill's plugins, and Load puts the time limit and the fault guard around a new interpreter
 * and Construct. Besides the stages, the merge keeps each plugin's source and interpreter, because
 * stages that loaded well can be lost when a later plugin ends the helper they share. Reload
 * therefore runs after the last skill is merged, and entries left without stages are undone.
 */
#include "internal/workflow/skillbuild/skillbuild.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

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
  // Neither form fits: the first error is the one that names the wanted type, as in "main.Stage is
  // int, want func() workflow.Stage".
  if (!second.ok()) return first.error();
  auto made = (*second)(ctx);
  if (!made.ok()) return made.error();
  auto [name, run] = *std::move(made);
  Stage stage{.name = std::move(name)};
  // When the function that comes back is empty, the stage keeps only its name and `run` stays
  // unset.
  if (run) {
    // The lambda keeps its own copy of the function, since it outlives this call. The stage's
    // context governs the call itself, while an empty GoContext fills the plugin's first
    // parameter.
    stage.run = [run = run](const base::Context& c, TaskContext& tc) { return run(c, scripthost::GoContext{}, &tc); };
  }
  return stage;
}

// A stage plugin that loaded, and the interpreter it lives in: the plugins of
// a task run share its helper, so one that ends it while it loads ends those
// loaded into it before.
struct Loaded {
  std::string name;
  std::string src;
  std::shared_ptr<scripthost::Interpreter> in;
};

base::Result<Stage> Load(const base::Context& ctx, std::string_view name, std::string_view src,
                         const base::Logger& log, std::shared_ptr<scripthost::Interpreter>* used) {
  // Creating the interpreter and running the plugin's constructor both happen under load_ctx, so
  // both count towards the load limit. The guard sits inside it, so a fault comes back as an error
  // that carries `name`.
  return scripthost::Load<Stage>(ctx, [&](const base::Context& load_ctx) {
    return scripthost::Safe<Stage>(name, [&]() -> base::Result<Stage> {
      auto in = wfextract::NewInterpreter(load_ctx, log, name);
      if (!in.ok()) return in.error();
      if (used != nullptr) *used = *in;
      return Construct(load_ctx, *in, src);
    });
  });
}

base::Result<Workflow> Build(const base::Context& ctx, const std::string& worktree, const skill::CatalogEntry& entry,
                             const base::Logger& log, std::vector<Loaded>* loaded) {
  Workflow wf{.name = entry.workflow};
  auto names = skill::ListPluginFiles(worktree, entry.dir);
  if (!names.ok()) {
    // A skill without the directory gives an empty workflow, not an error, and the merge then
    // ignores it silently.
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
    std::shared_ptr<scripthost::Interpreter> in;
    auto stage = Load(ctx, name, *src, log, &in);
    if (!stage.ok()) {
      log.Warn("skipping broken stage plugin", {{"plugin", name}, {"err", stage.error()}});
      continue;
    }
    wf.stages.push_back(*std::move(stage));
    // Pushed together with the stage: Reload relies on entry i here describing stage i of the
    // workflow.
    if (loaded != nullptr) loaded->push_back({name, *std::move(src), std::move(in)});
  }
  return wf;
}

// Loads again, into the run's next helper, every stage whose helper ended
// after it loaded (a later plugin ended it while loading); one that then
// fails is passed over as broken. As many rounds as there are stages, since
// a plugin loaded again may end that helper too.
void Reload(const base::Context& ctx, Registry& registry, std::map<std::string, std::vector<Loaded>>& loaded,
            const base::Logger& log) {
  // The round limit counts the plugins of all workflows: with two in one and one in another, at
  // most three rounds run. A round that finds no ended interpreter stops the loop sooner.
  std::size_t rounds = 0;
  for (const auto& [name, plugins] : loaded) rounds += plugins.size();
  for (bool ended = true; ended && rounds > 0; --rounds) {
    ended = false;
    for (auto& [name, plugins] : loaded) {
      std::vector<Stage>& stages = registry[name].stages;
      for (std::size_t i = 0; i < plugins.size();) {
        if (!plugins[i].in || !plugins[i].in->Err()) {
          ++i;
          continue;
        }
        ended = true;
        auto stage = Load(ctx, plugins[i].name, plugins[i].src, log, &plugins[i].in);
        if (!stage.ok()) {
          log.Warn("skipping broken stage plugin", {{"plugin", plugins[i].name}, {"err", stage.error()}});
          // Both lists lose the same index, and `i` stays put because the next plugin has moved
          // into its place.
          stages.erase(stages.begin() + static_cast<std::ptrdiff_t>(i));
          plugins.erase(plugins.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        stages[i] = *std::move(stage);
        ++i;
      }
    }
  }
}

}  // namespace

base::Result<Stage> LoadStage(const base::Context& ctx, std::string_view name, std::string_view src,
                              const base::Logger& log) {
  return Load(ctx, name, src, log, nullptr);
}

base::Result<Workflow> BuildWorkflow(const base::Context& ctx, const std::string& worktree,
                                     const skill::CatalogEntry& entry, const base::Logger& log) {
  return Build(ctx, worktree, entry, log, nullptr);
}

base::Error MergeSkillWorkflows(const base::Context& ctx, const std::string& worktree, Registry& registry,
                                const base::Logger& log) {
  // Copied before the loop, which overwrites entries in place; the end of the function restores
  // from it.
  const Registry before = registry;
  std::map<std::string, std::string> registered_by;  // workflow name to skill directory
  std::map<std::string, std::vector<Loaded>> loaded;  // workflow name to its stages' plugins
  for (const skill::CatalogEntry& entry : skill::Catalog(ctx, worktree)) {
    if (entry.workflow.empty()) continue;
    std::vector<Loaded> plugins;
    auto wf = Build(ctx, worktree, entry, log, &plugins);
    if (!wf.ok()) {
      log.Warn("skipping broken skill workflow",
               {{"workflow", entry.workflow}, {"skill", entry.dir}, {"err", wf.error()}});
      continue;
    }
    // A skill whose plugins all failed must not replace a working entry with an empty workflow,
    // nor count as the previous skill in a later warning.
    if (wf->stages.empty()) continue;
    if (auto it = registered_by.find(entry.workflow); it != registered_by.end()) {
      log.Warn("duplicate workflow name across skills  --  overriding",
               {{"workflow", entry.workflow}, {"skill", entry.dir}, {"previous_skill", it->second}});
    }
    registered_by[entry.workflow] = entry.dir;
    registry[entry.workflow] = *std::move(wf);
    // The assignment discards the plugins of an overridden skill, so Reload loads only stages that
    // are still in the registry.
    loaded[entry.workflow] = std::move(plugins);
  }
  Reload(ctx, registry, loaded, log);
  // A skill workflow none of whose stages loaded again is dropped: the
  // workflow it replaced stays.
  for (const auto& [name, plugins] : loaded) {
    // Lists go into `loaded` with at least one plugin, so an empty one means Reload removed the
    // last stage.
    if (!plugins.empty()) continue;
    if (auto it = before.find(name); it != before.end()) {
      registry[name] = it->second;
    } else {
      registry.erase(name);
    }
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
