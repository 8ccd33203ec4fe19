/*
 * Builds the workflow that takes a bug from analysis to pull request by way of a test that must
 * first fail. The stages share one TaskContext: the analysis summary becomes the plan quoted in
 * both builder missions, the captured test output becomes the proof, and the fix summary opens the
 * pull request body. The same repository gate serves both builder runs, with its last command
 * inverted for the first and not for the second. Order matters throughout, since each stage reads
 * what earlier ones left in the context or the working tree.
 */
#include "internal/workflow/tdd.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/workflow/agent_stage.h"
#include "internal/workflow/baseline_gate.h"
#include "internal/workflow/repo_command.h"
#include "internal/workflow/script_gate.h"
#include "internal/workflow/stages.h"
#include "internal/workflow/stages_internal.h"
#include "internal/workflow/workflow_internal.h"

namespace ostrel::workflow {
namespace {

// This text only informs the agent; the write protection itself comes from TestGlobs through
// protect_globs.
constexpr char kFixRules[] =
    "The repro tests written in the previous stage are the bug's specification. Test files are write-protected in "
    "this stage  --  make them pass by fixing the code they exercise.";
constexpr char kReproPasses[] = "repro tests unexpectedly pass after commit  --  the bug is not captured";
// How much of the failing test run the proof keeps.
constexpr std::size_t kProofClip = 4000;

// The repro run's gate: every other command must pass and the test runner,
// by convention the last command, must fail.
agentexec::Gate ReproGate(const TaskContext& tc) {
  agentexec::Gate gate = GateFromRepo(tc.repo, tc.cfg.budgets);
  // back() on an empty vector is undefined, so a repository without commands gets a default gate
  // here, and CaptureProof later stops the task.
  if (gate.commands.empty()) return {};
  // With the commands "sh -n lib.sh" and "sh run_tests.sh", only the second is marked: the syntax
  // check must still pass while the tests fail.
  gate.commands.back().expect_failure = true;
  return gate;
}

// Leaves every expectation as configured, so the test runner that had to fail for the repro must
// now pass.
agentexec::Gate FixGate(const TaskContext& tc) { return GateFromRepo(tc.repo, tc.cfg.budgets); }

// An unresolved glob gives an empty list rather than a list holding one empty pattern.
std::vector<std::string> TestGlobs(const TaskContext& tc) {
  std::string glob = tc.repo.ResolvedTestGlob();
  if (glob.empty()) return {};
  return {std::move(glob)};
}

// Titles, bodies, analyses and summaries are data: they only ever fill "{}".
std::string AnalysisMission(const TaskContext& tc) {
  return fmt::format(
      "Analyse this {} for the repository {} and determine the problem surface.\n\n{}\n\n"
      "Explore the code read-only and call finish with status \"passed\" and a summary containing the root cause "
      "(file and function), the exact conditions that trigger it, the expected vs actual behaviour, and which test "
      "cases would prove the bug. Call finish with status \"blocked\" if you cannot locate a plausible cause.",
      TaskKind(tc.task), tc.repo.FullName(), TaskPromptBlock(tc.task));
}

std::string ReproMission(const TaskContext& tc) {
  return fmt::format(
      "Write tests that REPRODUCE this bug in the repository {}. Do NOT fix the bug yet.\n\n{}\n\n"
      "<analysis>\n{}\n</analysis>\n\n"
      "Add tests that pass once the bug is fixed but FAIL today because of it. The gate is inverted for this "
      "stage: it requires the full gate to pass EXCEPT {} which is required to FAIL. Do not touch non-test files. "
      "Call finish with status \"passed\" once the failing repro is in place, summarising which tests capture "
      "the bug.",
      tc.repo.FullName(), TaskPromptBlock(tc.task), tc.task.plan, TestCommand(tc.repo));
}

std::string FixMission(const TaskContext& tc) {
  return fmt::format(
      "Fix the bug in the repository {}. Failing repro tests are already committed; make them pass.\n\n{}\n\n"
      "<analysis>\n{}\n</analysis>\n\n"
      "The full quality gate (including 'go test ./...') must pass. Make the smallest fix that makes the repro "
      "tests pass without changing them. Call finish with status \"passed\" and a summary for the PR reviewer: "
      "root cause, the fix, and verification.",
      tc.repo.FullName(), TaskPromptBlock(tc.task), tc.task.plan);
}

// ReproMission and FixMission both quote the plan, so this must be stored before either is built.
base::Error AnalysisHook(TaskContext& tc, const agentexec::Result& result) {
  tc.task.plan = result.summary;
  return {};
}

base::Error FixHook(TaskContext& tc, const agentexec::Result& result) {
  tc.build_summary = result.summary;
  return {};
}

// The repro tests must fail now: their output is the proof the pull request
// carries.
base::Error CaptureProof(const base::Context& ctx, TaskContext& tc) {
  const config::Argv argv = TestCommandArgv(tc.repo);
  if (argv.empty()) {
    return base::Errorf(
        "tdd: repo {} has no gate configured  --  cannot capture repro proof (add at least one [[repos.gate]] "
        "command, with the test runner last)",
        tc.repo.FullName());
  }
  // The context is checked before the run's error, because a cancelled command would otherwise
  // look like a failing test and be kept as proof.
  RepoCommandRun run = RunRepoCommand(ctx, tc.dir, argv);
  // A run cut short by the end of the task proves nothing.
  if (base::Error err = ctx.Err()) return err;
  // The usual sense is reversed: a run without an error means the tests passed, which fails the
  // stage.
  if (!run.err) return base::Error::New(kReproPasses);
  // Longer output is cut and marked: 5000 characters become the first 4000 followed by a
  // truncation line.
  tc.repro_proof = Clip(run.output, kProofClip);
  return {};
}

// Uses "Refs" because this commit leaves the bug in place; the fix commit carries "Fixes". A chat
// task gets no reference at all.
std::string ReproCommitMessage(const TaskContext& tc) {
  return "test: failing repro" + CommitIssueReference("Refs", tc.task);
}

std::string FixCommitMessage(const TaskContext& tc) {
  return fmt::format("fix: {} (ostrel){}", tc.task.title, CommitIssueReference("Fixes", tc.task));
}

// The counts are the task's totals over its agent runs, so an analysis of one step, a repro of two
// and a fix of three show as 6 iterations.
std::string PRBody(const TaskContext& tc) {
  return fmt::format(
      "{}\n\n---\n*workflow: tdd (failing repro committed first) \u00b7 {} iterations \u00b7 {} tokens*{}",
      tc.build_summary, tc.task.iterations, tc.task.tokens_used, IssueClosureReference(tc.task));
}

// The pull request, then the proof on it (for chat tasks too: their pull
// request exists as well). The proof is test output: its fence is longer than
// any backtick run in it, so that it cannot close the block.
base::Error OpenPRWithProof(const base::Context& ctx, TaskContext& tc) {
  // Must come first: the comment below is addressed by the pull request number that opening it
  // provides.
  if (base::Error err = OpenPR(ctx, tc, PRBody(tc))) return err;
  if (tc.repro_proof.empty()) return {};
  const store::Task& t = tc.task;
  base::Result<std::int64_t> posted = tc.forge->Comment(
      ctx, t.owner, t.repo, t.pr_number,
      "**Proof the repro tests failed before the fix** (commit 1 of this PR):\n\n" + FencedBlock(tc.repro_proof));
  // A refused comment is only logged, as the pull request is already open and the stage still
  // succeeds.
  if (!posted.ok()) tc.log.Warn("failed to post repro proof", {{"err", posted.error()}});
  return {};
}

}  // namespace

Workflow TDD() {
  const AgentStage analyse{
      .name = "analyse", .role = "planner", .read_only = true, .mission = AnalysisMission, .on_result = AnalysisHook};
  // Sets no protect_globs, since this stage has to write the very test files that the fix stage
  // may not touch.
  const AgentStage repro{.name = "repro-tests", .role = "builder", .mission = ReproMission, .gate = ReproGate};
  const AgentStage fix{.name = "fix",
                       .role = "builder",
                       .mission = FixMission,
                       .gate = FixGate,
                       .extra_rules = kFixRules,
                       .protect_globs = TestGlobs,
                       .on_result = FixHook};
  // capture-proof sits before commit-repro so that a repro that passes parks the task with nothing
  // committed. The repro commit stays local until commit-push, which sends it along with the fix.
  return {.name = "tdd",
          .stages = {StagePrepareWorktree(), StageRepoStages(), StageBaselineGate(), analyse.Stage(), repro.Stage(),
                     Stage{"capture-proof", CaptureProof}, StageCommit("commit-repro", ReproCommitMessage), fix.Stage(),
                     StageCommitPush(FixCommitMessage), StageScriptGate(), StageDiffCap(),
                     Stage{"open-pr", OpenPRWithProof}}};
}

}  // namespace ostrel::workflow
