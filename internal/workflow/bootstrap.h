// The bootstrap workflow: proves that the pipeline works for a repository
// without any agent. It prepares the task branch, writes a small marker file
// into the repository, commits and pushes it, applies the diff cap and opens
// a pull request.
#pragma once

#include "internal/workflow/workflow.h"

namespace ostrel::workflow {

// The workflow "bootstrap": "prepare", "apply" (writes ".ostrel/bootstrap.md"
// in `dir`: the task block and the current time in UTC, so that every run
// changes it), "commit-push", "diff-cap" and "open-pr". "apply" refuses to
// write when ".ostrel" or the marker is a symbolic link, and otherwise fails
// with the file system's error; the other stages fail as the stage library's
// do.
Workflow Bootstrap();

}  // namespace ostrel::workflow
