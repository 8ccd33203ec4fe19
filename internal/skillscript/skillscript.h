// Runs one Go script file for the agent's run_go_script tool and returns what
// it printed. The script gets the standard library and the unrestricted table
// (external commands, processes, system calls) in its own helper process.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::skillscript {

// What a run gives: the output and the error may both be set.
struct RunResult {
  // Standard output and error of the script and of the processes it started,
  // interleaved in write order, cut at 1 MiB with a notice of the full size.
  std::string output;
  base::Error err;
};

// Runs the file at path to the end of its evaluation (its main function).
// Errors: the file-status error ("stat <path>: ...") with no output; New's
// errors; "yaegi: run <path>: %w" with the output printed before it failed;
// "yaegi: <path> panicked: <value>" with no output when the helper died (a
// panic in a goroutine, os.Exit, a fatal runtime error); ctx.Err() with the
// output so far when the context ended (the helper is killed). Thread-safe.
RunResult Run(const base::Context& ctx, const std::string& path);

}  // namespace ostrel::skillscript
