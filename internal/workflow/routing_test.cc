/*
 * Checks how Route picks a task's workflow and what a task gets when there is nothing to pick. The
 * first test runs a table of tasks against small registries of named workflows without stages,
 * then calls WorkflowForLabels directly to separate the label step from the later fallbacks. The
 * second hands the workflow routed from an empty registry to Run and reads the resulting task and
 * the recorded store transition.
 */
#include <gtest/gtest.h>

#include "internal/workflow/fakes/fakes.h"
#include "internal/workflow/workflow.h"
#include "internal/workflow/workflow_internal.h"

namespace ostrel::workflow {
namespace {

Registry With(std::initializer_list<const char*> names) {
  Registry r;
  // The name goes in both as key and as the workflow's own name, since the cases tell the chosen
  // entry by the name Route returns.
  for (const char* name : names) r[name] = Workflow{.name = name};
  return r;
}

TEST(RoutingTest, FirstMatchWins) {
  struct Case {
    const char* name;
    store::Task task;
    Registry registry;
    const char* want;
  };
  const Case cases[] = {
      {"explicit workflow over labels", {.labels = "bug", .workflow = "implement"}, With({"implement", "tdd"}),
       "implement"},
      {"unregistered workflow falls to labels", {.labels = "bug", .workflow = "missing"}, With({"tdd", "implement"}),
       "tdd"},
      {"first known kind in label order", {.labels = "docs, feature, bug"}, With({"tdd", "feasibility"}),
       "feasibility"},
      {"label order decides", {.labels = "bug,feature"}, With({"tdd", "feasibility"}), "tdd"},
      {"a kind whose workflow is missing is passed over", {.labels = "bug, feature"}, With({"feasibility"}),
       "feasibility"},
      {"bootstrap", {.labels = "bootstrap"}, With({"bootstrap", "implement"}), "bootstrap"},
      {"bug without tdd falls back to implement", {.labels = "bug"}, With({"implement", "default"}), "implement"},
      {"labels match case-sensitively", {.labels = "Bug"}, With({"tdd", "implement"}), "implement"},
      {"default after implement", {.labels = "docs"}, With({"default", "tdd"}), "default"},
      {"workflow names match exactly", {.workflow = "TDD"}, With({"tdd", "default"}), "default"},
      {"empty registry", {.labels = "bug", .workflow = "tdd"}, {}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Route(c.task, c.registry).name, c.want);
  }

  EXPECT_FALSE(WorkflowForLabels(With({"tdd"}), "").has_value());
  // The label bug leads to tdd, which is not registered here, and default yields nothing either.
  // The fallback to implement seen in the table is therefore a step of Route, not of the label
  // lookup.
  EXPECT_FALSE(WorkflowForLabels(With({"implement"}), "bug, default").has_value());
}

TEST(RoutingTest, NothingRegisteredParksTheTask) {
  fakes::Fakes fakes;
  TaskContext tc;
  tc.task = {.id = 3, .owner = "o", .repo = "r", .issue_number = 1, .workflow = "implement"};
  fakes.Attach(tc);
  const Workflow wf = Route(tc.task, {});
  ASSERT_EQ(wf.stages.size(), 1u);
  EXPECT_EQ(wf.stages[0].name, "fail");

  workflow::Run(base::Context::Background(), wf, tc);
  // The task asked for implement; after the run it carries the name of the workflow that really
  // ran.
  EXPECT_EQ(tc.task.workflow, "none");
  EXPECT_EQ(tc.task.park_reason, "stage fail: no workflow registered for task");
  EXPECT_EQ(fakes.log.Of("store.Transition").at(0).args,
            (std::vector<std::string>{"3", "running", "parked", "stage fail: no workflow registered for task"}));
}

}  // namespace
}  // namespace ostrel::workflow
