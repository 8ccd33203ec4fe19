#include "internal/workflow/repo_command.h"

#include "base/process.h"

namespace ostrel::workflow {

RepoCommandRun RunRepoCommand(const base::Context& ctx, const std::string& dir,
                              const std::vector<std::string>& argv) {
  base::RunOptions opts;
  opts.argv = argv;
  opts.dir = dir;
  // env stays unset: the default child environment, never the worker's own.
  opts.merge_output = true;
  opts.stdout_opts.cap = kRepoCommandOutputCap;
  base::RunResult r = base::Run(ctx, opts);
  return {.err = std::move(r.err), .output = r.started ? std::move(r.out.data) : std::string()};
}

}  // namespace ostrel::workflow
