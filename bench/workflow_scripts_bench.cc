// Stage scripts through the workflow bridge:
//   BM_StageScriptLoadAndRun  a script discovered (helper start, evaluation,
//                             the call of stages.Stage) and its Run called
//                             once, with one task-context round trip
//   BM_ScriptsOfARun/N/shared N stage scripts loaded and each run once in
//                             one task run: in the run's one helper
//                             (shared 1) or each in a helper of its own
//                             (shared 0)
//   BM_StageCrossing          one call of a loaded stage's Run: the task
//                             context (a realistic record: a 4 KiB issue body,
//                             notes and plan) to the script and back, applied
//                             on both sides. Goal: under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/testsupport/temp.h"
#include "internal/workflow/wfeval/wfeval.h"
#include "internal/workflow/wfextract/wfextract.h"

namespace {

using namespace ostrel;  // NOLINT: benchmark file

constexpr char kStage[] = R"go(package stages

import (
	"context"

	"ostrel-core/internal/workflow"
)

func Stage() workflow.Stage {
	return workflow.Stage{Name: "touch", Run: func(ctx context.Context, tc *workflow.TaskContext) error {
		tc.Task.Iterations++
		tc.BuildSummary = tc.Task.Title
		return nil
	}}
}
)go";

workflow::TaskContext RealisticTask(const std::string& dir, std::size_t body = 4096) {
  workflow::TaskContext tc;
  tc.task = {.id = 4242, .owner = "acme", .repo = "widgets", .issue_number = 1234,
             .title = "Parser fails on nested generics in method receivers",
             .body = std::string(body, 'b'), .labels = "bug,parser,p1", .status = "running",
             .workflow = "implement", .stage = "build", .branch = "ostrel/1234-parser-fails",
             .plan = std::string(1500, 'p'), .notes = std::string(2000, 'n'), .attempt = 2,
             .source = "forge", .identity = "bot"};
  tc.repo = {.owner = "acme", .name = "widgets", .base = "main", .gate = {{"go", "test", "./..."}, {"go", "vet", "./..."}},
             .protect = {".github/", "go.sum"}};
  tc.cfg.models = config::StringMap{{"builder", "anthropic/claude"}, {"planner", "openai/gpt"}};
  tc.cfg.budgets.max_steps = 40;
  tc.dir = dir;
  return tc;
}

bool Setup(benchmark::State& state, base::testsupport::TempDir& dir) {
  ::setenv("OSTREL_BUILD_DIR", OSTREL_BENCH_BUILD_DIR, 0);
  if (auto err = base::testsupport::WriteFile(dir.path() + "/.ostrel/stages/touch.go", kStage)) {
    state.SkipWithError(err.message().c_str());
    return false;
  }
  return true;
}

void BM_StageScriptLoadAndRun(benchmark::State& state) {
  base::testsupport::TempDir dir;
  if (!Setup(state, dir)) return;
  workflow::TaskContext tc = RealisticTask(dir.path());
  for (auto _ : state) {
    workflow::wfextract::RunScope run;
    auto stages = workflow::wfeval::Discover(base::Context::Background(), dir.path());
    if (!stages.ok() || stages->size() != 1) {
      state.SkipWithError(stages.ok() ? "no stage" : stages.error().message().c_str());
      return;
    }
    if (auto err = (*stages)[0].run(base::Context::Background(), tc)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_StageScriptLoadAndRun)->Unit(benchmark::kMillisecond);

void BM_ScriptsOfARun(benchmark::State& state) {
  base::testsupport::TempDir dir;
  if (!Setup(state, dir)) return;
  for (int i = 1; i < state.range(0); ++i) {
    std::string name = dir.path() + "/.ostrel/stages/touch" + std::to_string(i) + ".go";
    if (auto err = base::testsupport::WriteFile(name, kStage)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  workflow::TaskContext tc = RealisticTask(dir.path());
  for (auto _ : state) {
    std::optional<workflow::wfextract::RunScope> run;
    if (state.range(1) != 0) run.emplace();
    auto stages = workflow::wfeval::Discover(base::Context::Background(), dir.path());
    if (!stages.ok() || stages->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError(stages.ok() ? "stages missing" : stages.error().message().c_str());
      return;
    }
    for (const workflow::Stage& stage : *stages) {
      if (auto err = stage.run(base::Context::Background(), tc)) {
        state.SkipWithError(err.message().c_str());
        return;
      }
    }
  }
}
BENCHMARK(BM_ScriptsOfARun)->Args({4, 1})->Args({4, 0})->Unit(benchmark::kMillisecond);

void BM_StageCrossing(benchmark::State& state) {
  base::testsupport::TempDir dir;
  if (!Setup(state, dir)) return;
  workflow::TaskContext tc = RealisticTask(dir.path(), static_cast<std::size_t>(state.range(0)));
  workflow::wfextract::RunScope run;
  auto stages = workflow::wfeval::Discover(base::Context::Background(), dir.path());
  if (!stages.ok() || stages->size() != 1) {
    state.SkipWithError(stages.ok() ? "no stage" : stages.error().message().c_str());
    return;
  }
  const workflow::Stage stage = (*stages)[0];
  for (auto _ : state) {
    if (auto err = stage.run(base::Context::Background(), tc)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  if (tc.build_summary != tc.task.title) state.SkipWithError("the script's write did not come back");
}
// The argument is the issue body's size.
BENCHMARK(BM_StageCrossing)->Arg(4096)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
