// The baseline gate: the repository's gate commands run on the freshly
// prepared worktree, before any agent works on the task. A command that is
// red there failed before the task; it gets one repair run of a builder
// agent, committed on its own, so that the task's own stages start from a
// base on which the gate passes.
#pragma once

#include "internal/workflow/workflow.h"

namespace ostrel::workflow {

// The stage "baseline". Runs each gate command of tc.repo with at least one
// word, in order, in tc.dir (see RunRepoCommand: default child environment,
// killed when the context ends). For each red one: a warning "baseline red
// --  auto-fixing pre-existing gate failure", one repair run of tc.agent
// (stage "baseline-fix", the builder's model, the whole repository gate),
// and when it passed a commit "fix: baseline gate repair (<command>)" through
// tc.trees; a repaired command is not run again. Fails with "no LLM runtime
// configured (missing [providers] in config?)" at a red command without a
// runner, "baseline-fix agent run: %w" when the repair run returns an error,
// and "baseline red  --  %s fails and builder could not auto-fix (status:
// %s)" when it does not pass. A failed commit is only logged.
Stage StageBaselineGate();

}  // namespace ostrel::workflow
