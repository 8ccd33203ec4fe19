/*
 * Defines the nine-stage workflow that has one agent plan a task, a second agent build it, and the
 * result offered as a pull request. The callbacks work through one shared TaskContext. PlanHook
 * puts the planner's summary in tc.task.plan, where BuildMission picks it up for the builder's
 * prompt. BuildHook puts the builder's summary in tc.build_summary, where PRBody picks it up. The
 * stage order must keep each hook ahead of the text that depends on it.
 */
#include "internal/workflow/implement.h"

#include <fmt/format.h>

#include <string>

#include "internal/workflow/agent_stage.h"
#include "internal/workflow/baseline_gate.h"
#include "internal/workflow/script_gate.h"
#include "internal/workflow/stages.h"
#include "internal/workflow/stages_internal.h"

namespace ostrel::workflow {
namespace {

// Given to the build stage alone, because the planner is read-only. The test holds its own copy of
// this text, so both have to change together.
constexpr char kBuildRules[] =
    "Files matching the repository's protected suffixes (e.g. generated code) are write-blocked  --  edit their "
    "sources instead; the gate regenerates them.";

// Titles, bodies, plans and summaries are data: they only ever fill "{}".
std::string PlanMission(const TaskContext& tc) {
  std::string m = fmt::format("Produce a concrete implementation plan for this {} on the repository {}.\n",
                              TaskKind(tc.task), tc.repo.FullName());
  // A requirements text an earlier workflow approved for this task.
  if (!tc.task.plan.empty()) m += "\n<approved_prd>\n" + tc.task.plan + "\n</approved_prd>\n";
  // Leaves one blank line before the task block, whether or not an approved text was added above.
  m += "\n";
  m += TaskPromptBlock(tc.task);
  m += "\n\n";
  // The summary asked for here is what PlanHook stores and the builder later follows; "blocked"
  // parks the task at this stage.
  m += "Explore the codebase with your read-only tools, then call finish with status "
       "\"passed\" and the plan as the summary: files to touch, the approach, acceptance "
       "criteria, and what tests should prove it. Keep the plan tightly scoped to the task  --  "
       "call finish with status \"blocked\" if the task is too vague or too large for one PR.";
  return m;
}

// Has to run after PlanHook, since before it tc.task.plan may still hold the earlier requirements
// text.
std::string BuildMission(const TaskContext& tc) {
  return fmt::format(
      "Implement this {} on the repository {}, following the plan below.\n\n{}\n\n<plan>\n{}\n</plan>\n\n"
      "Make the smallest change that satisfies the task and the plan's acceptance criteria. Do not run git  --  "
      "the orchestrator commits and pushes for you. When you are done, call finish with status \"passed\" and "
      "a summary written for the human who will review the pull request: what changed, why, and how it was "
      "verified.",
      TaskKind(tc.task), tc.repo.FullName(), TaskPromptBlock(tc.task), tc.task.plan);
}

// The plan replaces whatever requirements text the task held, and a
// forge-backed issue shows it at once; building does not wait for an answer.
base::Error PlanHook(TaskContext& tc, const agentexec::Result& result) {
  // Stored ahead of the early return, so a task without a forge issue still hands its plan to the
  // builder.
  tc.task.plan = result.summary;
  const store::Task& t = tc.task;
  if (!t.IsForgeBacked() || !tc.forge) return {};
  // The hook has no context of the stage: the comment is bounded only by the
  // forge client's own time-out.
  base::Result<std::int64_t> posted = tc.forge->Comment(
      base::Context::Background(), t.owner, t.repo, t.issue_number,
      fmt::format("**ostrel's plan** (review now if you want to veto  --  building starts immediately):\n\n{}",
                  result.summary));
  // The plan is already stored, so a refused comment is logged and the hook still reports success.
  if (!posted.ok()) tc.log.Warn("failed to post plan comment", {{"err", posted.error()}});
  return {};
}

base::Error BuildHook(TaskContext& tc, const agentexec::Result& result) {
  tc.build_summary = result.summary;
  // Both conditions count: an empty change list means finished work only when the agent also
  // reported "passed". Commit-push then ends the run.
  if (result.status == "passed" && result.changes.empty()) tc.build_no_changes = true;
  return {};
}

// For issue 12 titled "Fix the parser" this gives "Fix the parser (ostrel)", a blank line and
// "Implements #12"; a chat task gets the first line alone.
std::string CommitMessage(const TaskContext& tc) {
  return fmt::format("{} (ostrel){}", tc.task.title, CommitIssueReference("Implements", tc.task));
}

// The totals cover both agents: one planner step and two builder steps show as 3 iterations.
std::string PRBody(const TaskContext& tc) {
  return fmt::format("{}\n\n---\n*workflow: implement \u00b7 {} iterations \u00b7 {} tokens*{}", tc.build_summary,
                     tc.task.iterations, tc.task.tokens_used, IssueClosureReference(tc.task));
}

}  // namespace

Workflow Implement() {
  const AgentStage plan{
      .name = "plan", .role = "planner", .read_only = true, .mission = PlanMission, .on_result = PlanHook};
  // The gate is a function of the task context, so the repository's commands and the budgets are
  // read from the task at hand and not when the workflow is built.
  const AgentStage build{.name = "build",
                         .role = "builder",
                         .mission = BuildMission,
                         .gate = [](const TaskContext& tc) { return GateFromRepo(tc.repo, tc.cfg.budgets); },
                         .extra_rules = kBuildRules,
                         .on_result = BuildHook};
  return {.name = "implement",
          .stages = {StagePrepareWorktree(), StageRepoStages(), StageBaselineGate(), plan.Stage(), build.Stage(),
                     StageCommitPush(CommitMessage), StageScriptGate(), StageDiffCap(), StageOpenPR(PRBody)}};
}

}  // namespace ostrel::workflow
