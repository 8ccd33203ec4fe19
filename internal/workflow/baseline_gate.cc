/*
 * Runs the repository's gate commands one after the other before feature work and has a builder
 * agent repair those that fail. RunBaselineGate hands a red command and its output to Repair,
 * which sends one request to the runner and, if the agent passed, commits the worktree. Repairs
 * stay in the shared tree, so later commands run on top of earlier fixes.
 */
#include "internal/workflow/baseline_gate.h"

#include <fmt/format.h>

#include "internal/workflow/agent_stage.h"
#include "internal/workflow/agent_stage_internal.h"
#include "internal/workflow/repo_command.h"
#include "internal/workflow/workflow_internal.h"

namespace ostrel::workflow {
namespace {

// How much of a red command's output reaches the log and the repair mission.
constexpr std::size_t kLogClip = 200;
constexpr std::size_t kMissionClip = 3000;

// Expects output that is already clipped. Command and output are format arguments, so braces in
// them are not read as placeholders.
std::string RepairMission(const std::string& command, const std::string& repo, const std::string& output) {
  return fmt::format(
      "The baseline gate check `{0}` failed on the repository {1} at the base commit (before any feature work).\n"
      "This is a pre-existing issue  --  not caused by your work. Fix it using TDD:\n"
      "\n"
      "1. Write a test that proves the failure exists\n"
      "2. Run the test  --  it should FAIL (confirming the bug)\n"
      "3. Fix the root cause\n"
      "4. Run the test  --  it should PASS\n"
      "5. Repeat until the gate `{0}` passes for all packages\n"
      "\n"
      "Gate output:\n"
      "{2}\n"
      "\n"
      "When the gate passes, call finish with status \"passed\".",
      command, repo, output);
}

// A plain builder run: no notes, preflight, extra rules, capture tools,
// plugins or skill text.
agentexec::Request RepairRequest(const TaskContext& tc, std::string mission) {
  agentexec::Request req;
  req.version = agentexec::ProtocolVersion;
  req.task_id = tc.task.id;
  req.attempt = tc.task.attempt;
  req.stage = "baseline-fix";
  req.workflow = tc.task.workflow;
  req.model = ModelForRole(tc.cfg, "builder");
  req.mission = std::move(mission);
  req.budget = {.max_steps = tc.cfg.budgets.max_steps,
                .max_tokens = tc.cfg.budgets.max_tokens,
                .wall_clock = tc.cfg.budgets.wall_clock.Std()};
  // The whole gate, not just the red command, so a repair that breaks another check does not
  // satisfy it.
  req.gate = GateFromRepo(tc.repo, tc.cfg.budgets);
  req.protection.suffixes = tc.repo.protect;
  return req;
}

// One repair run for a red command, and its commit when it passed.
base::Error Repair(const base::Context& ctx, TaskContext& tc, const std::string& command, const std::string& output) {
  tc.log.Warn("baseline red  --  auto-fixing pre-existing gate failure",
              {{"cmd", command}, {"err", Clip(output, kLogClip)}});
  // Checked only here, so a green baseline needs no runner.
  if (!tc.agent) return base::Error::New(kNoAgentRunner);
  const agentexec::Request req =
      RepairRequest(tc, RepairMission(command, tc.repo.FullName(), Clip(output, kMissionClip)));
  const agentexec::RunOutcome run = tc.agent->Run(ctx, tc.dir, req);
  if (run.error) return base::Errorf("baseline-fix agent run: {}", base::W{run.error});
  if (run.result.status != "passed") {
    return base::Errorf("baseline red  --  {} fails and builder could not auto-fix (status: {})", command,
                        run.result.status);
  }
  // Without a tree manager the repair stays uncommitted in the worktree and still counts as
  // success.
  if (!tc.trees) return {};
  base::Result<bool> committed =
      tc.trees->CommitAll(ctx, tc.dir, fmt::format("fix: baseline gate repair ({})", command));
  if (!committed.ok()) {
    tc.log.Warn("baseline fix commit failed", {{"err", committed.error()}});
  } else if (*committed) {
    // Set only when a commit was made; a later repair in the same stage replaces it.
    tc.build_summary = run.result.summary;
  }
  return {};
}

base::Error RunBaselineGate(const base::Context& ctx, TaskContext& tc) {
  for (const config::Argv& argv : tc.repo.gate) {
    if (argv.empty()) continue;
    RepoCommandRun run = RunRepoCommand(ctx, tc.dir, argv);
    if (!run.err) continue;
    // The first repair that fails ends the stage: if the second of three commands cannot be
    // repaired, the third is not run.
    if (base::Error err = Repair(ctx, tc, fmt::format("{}", fmt::join(argv, " ")), run.output)) return err;
  }
  return {};
}

}  // namespace

Stage StageBaselineGate() { return {"baseline", RunBaselineGate}; }

}  // namespace ostrel::workflow
