// The fixture of the stage tests: a forge-backed task on a prepared worktree,
// wired to the recording fakes and a log recorder; stages run as Run runs
// them, under the fault guard.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/workflow/fakes/fakes.h"
#include "internal/workflow/workflow.h"
#include "internal/workflow/workflow_internal.h"

namespace ostrel::workflow {

class StageTest : public ::testing::Test {
 protected:
  StageTest() {
    tc.task = {.id = 7,
               .owner = "acme",
               .repo = "widgets",
               .issue_number = 12,
               .title = "Fix the parser",
               .body = "It breaks on {} and %s.",
               .labels = "bug,p1"};
    tc.repo = {.owner = "acme", .name = "widgets"};
    tc.dir = "/work/12";
    tc.branch = "ostrel/12-fix-the-parser";
    tc.log = logs.Logger();
    fakes.Attach(tc);
  }

  base::Error RunStage(const Stage& stage) { return CallStage(base::Context::Background(), stage, tc); }

  // Runs the stages as the workflow "implement" through the engine.
  void RunWorkflow(std::vector<Stage> stages, const base::Context& ctx = base::Context::Background()) {
    workflow::Run(ctx, {.name = "implement", .stages = std::move(stages)}, tc);
  }

  // A stage that must not run, because the workflow has ended before it.
  static Stage NeverRuns(std::string name) {
    return {std::move(name), [](const base::Context&, TaskContext&) {
              ADD_FAILURE() << "a stage after the end ran";
              return base::Error();
            }};
  }

  fakes::Fakes fakes;
  fakes::LogRecorder logs;
  TaskContext tc;
};

}  // namespace ostrel::workflow
