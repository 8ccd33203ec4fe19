/*
 * Turns the stage scripts of a worktree into workflow stages, and gives either all of them or the
 * first error. Discover lists the folder and passes one file at a time to LoadStage, which reads
 * the source, evaluates it in a new interpreter and calls the constructor it finds there. The
 * shorter overload does the same with the default logger.
 */
#include "internal/workflow/wfeval/wfeval.h"

#include "base/path.h"
#include "base/repo_file.h"
#include "internal/scripthost/scripthost.h"
#include "internal/workflow/wfextract/wfextract.h"

namespace ostrel::workflow::wfeval {
namespace {

constexpr std::string_view kStagesDir = ".ostrel/stages";
using StageCtor = scripthost::Func<Stage()>;

base::Result<Stage> LoadStage(const base::Context& ctx, const std::string& dir, const std::string& rel,
                              const base::Logger& log) {
  auto src = base::ReadRepoFile(ctx, dir, rel, base::kMaxRepoScriptBytes);
  if (!src.ok()) return src.error();
  const std::string path = base::Join(dir, rel);
  // Interpreter, lookup and constructor call all use load_ctx rather than ctx, so that the bound
  // Load sets covers the whole load. Safe labels a fault with the script's full path.
  return scripthost::Load<Stage>(ctx, [&](const base::Context& load_ctx) {
    return scripthost::Safe<Stage>(path, [&]() -> base::Result<Stage> {
      auto in = wfextract::NewInterpreter(load_ctx, log, rel);
      if (!in.ok()) return in.error();
      auto ctor = scripthost::Resolve<StageCtor>(load_ctx, *in, *src, "stages.Stage");
      if (!ctor.ok()) return base::Errorf("{}{}", scripthost::kPrefix, base::W{ctor.error()});
      return (*ctor)(load_ctx);
    });
  });
}

}  // namespace

base::Result<std::vector<Stage>> Discover(const base::Context& ctx, const std::string& dir, const base::Logger& log) {
  auto entries = base::ReadRepoDir(dir, kStagesDir);
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<Stage>{};
    return base::Errorf("read {}: {}", kStagesDir, base::W{entries.error()});
  }
  std::vector<Stage> stages;
  for (const base::RepoDirEntry& e : *entries) {
    // A folder named "x.go" is skipped as well, and "c.go.bak" fails the test because its
    // extension is ".bak".
    if (e.is_dir || base::Ext(e.name) != ".go") continue;
    const std::string rel = base::Join(kStagesDir, e.name);
    auto stage = LoadStage(ctx, dir, rel, log);
    if (!stage.ok()) return base::Errorf("{}: {}", rel, base::W{stage.error()});
    stages.push_back(*std::move(stage));
  }
  return stages;
}

base::Result<std::vector<Stage>> Discover(const base::Context& ctx, const std::string& dir) {
  return Discover(ctx, dir, base::DefaultLogger());
}

}  // namespace ostrel::workflow::wfeval
