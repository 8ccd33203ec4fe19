// The implement workflow: one task from a prepared branch to an open pull
// request. A read-only planner writes a plan (posted on the issue, with no
// wait for a veto), a builder carries it out under the repository's gate, and
// the change is committed, pushed, judged by the repository's gate script and
// the diff cap, and offered as a pull request.
#pragma once

#include "internal/workflow/workflow.h"

namespace ostrel::workflow {

// The workflow "implement": prepare, repo-stages, baseline, plan, build,
// commit-push, custom-gate, diff-cap, open-pr. A build that passes without
// changing a file ends at commit-push as "merged" (for a forge-backed task
// the issue is closed with the no-change comment). Every call makes a new
// instance; the registry also serves one under the name "default".
Workflow Implement();

}  // namespace ostrel::workflow
