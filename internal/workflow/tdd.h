// The tdd workflow: a reported defect fixed test-first. A read-only planner
// analyses the defect, a builder writes tests that reproduce it (under the
// inverted gate: the repository's test runner must fail), the workflow proves
// that they fail and commits them on their own, a second builder run fixes the
// code with the tests write-protected, and the fix is committed, pushed, gated
// and offered as a pull request with the proof of the failing tests.
#pragma once

#include "internal/workflow/workflow.h"

namespace ostrel::workflow {

// The workflow "tdd": prepare, repo-stages, baseline, analyse, repro-tests,
// capture-proof, commit-repro, fix, commit-push, custom-gate, diff-cap,
// open-pr. capture-proof fails with "tdd: repo %s has no gate configured  --
// cannot capture repro proof (...)" when the repository has no gate command,
// and with "repro tests unexpectedly pass after commit  --  the bug is not
// captured" when its test command passes. Every call makes a new instance.
Workflow TDD();

}  // namespace ostrel::workflow
