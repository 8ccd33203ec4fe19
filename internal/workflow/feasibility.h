// The feasibility workflow: answers a feature request before anything is
// built. A read-only planner judges whether the request fits the project and
// records its verdict through the "decide" capture tool; a request that does
// not fit is closed as won't-do with the reasons; one that fits gets a
// requirements document (PRD) from a second planner run, posted on the issue
// for a human go/no-go and announced to the configured notify webhook, and
// the task waits for the human. It changes no file.
#pragma once

#include "internal/workflow/workflow.h"

namespace ostrel::workflow {

// The workflow "feasibility": "prepare", "assess" (a read-only planner with
// the decide tool; the verdict in `decision`, and for a request that does
// not fit the issue closed and the outcome "closed_wont_do"), "prd" (a
// read-only planner whose summary becomes the task's `plan`) and "deliver"
// (the PRD comment, whose id becomes the task's `watch_comment_id`, the
// notify message, the outcome "waiting_human"). Stage errors are the agent
// stages' and the forge's, and the verdict's own texts (see feasibility.cc).
Workflow Feasibility();

}  // namespace ostrel::workflow
