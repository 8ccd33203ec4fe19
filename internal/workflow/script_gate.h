// The script gate stage: runs the repository's gate script (".ostrel/gate.go")
// over the task's change and fails when the script reports a blocking
// finding.
#pragma once

#include "internal/workflow/workflow.h"

namespace ostrel::workflow {

// "custom-gate": hands the script the patch and the changed files of `dir`
// against the base branch, `dir`, "origin/<base>" and the repository's full
// name; logs every finding at info ("custom gate finding") and fails with
// "custom gate: %s", the display texts ("<file>[:<line>]: <message>",
// trimmed) of the findings whose level is exactly "error" joined by "; ".
// The script is looked for first: a repository without one passes, and its
// change is not measured; one that may not be read fails with "custom gate:
// read .ostrel/gate.go: %w" (base::ReadRepoFile's rule). Other errors:
// "custom gate: diff against %s: %w", "custom gate: changed files against %s: %w",
// "custom gate: %w" around the evaluation's error (the script cannot be
// read, loaded or resolved, or it faulted). The script runs until it returns
// or the stage's context ends.
Stage StageScriptGate();

}  // namespace ostrel::workflow
