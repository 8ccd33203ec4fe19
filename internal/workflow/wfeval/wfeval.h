// The repository's stage scripts: every file ending in ".go" in
// ".ostrel/stages" of the worktree is Go source of the package stages whose
// `func Stage() workflow.Stage` yields one workflow stage. The repo-stages
// stage runs them (the task context's custom_stages is Discover).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/workflow/workflow.h"

namespace ostrel::workflow::wfeval {

// The stages of the scripts below dir/.ostrel/stages in file-name order, each
// loaded in an interpreter of its own (files do not see each other's
// declarations). None without the directory. Errors, with no stage: "read
// .ostrel/stages: %w" when it cannot be listed; "<.ostrel/stages/name>: %w"
// for the first file that cannot be read (base::ReadRepoFile's rule), does
// not evaluate, lacks "stages.Stage", has another type ("yaegi: stages.Stage
// is %T, want func() workflow.Stage"), faults while loading ("yaegi: <full
// path> panicked: <value>") or takes longer than scripthost::LoadLimit() to
// load ("yaegi: load took longer than 30s"); later files are not read. What
// a script prints is logged on `log`.
base::Result<std::vector<Stage>> Discover(const base::Context& ctx, const std::string& dir,
                                          const base::Logger& log);
base::Result<std::vector<Stage>> Discover(const base::Context& ctx, const std::string& dir);

}  // namespace ostrel::workflow::wfeval
