// Package-internal: running one of the repository's own commands (a gate or
// test command) in the task's working tree, as the baseline gate and the
// tdd proof do.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::workflow {

// Output kept of a repository command: more than any caller shows (at most
// its first 4000 bytes), so that a command that writes without end cannot
// exhaust the worker. Bytes past it are read and dropped.
inline constexpr std::size_t kRepoCommandOutputCap = 64 << 10;

struct RepoCommandRun {
  // Success for exit status 0; otherwise why the command is red: its exit
  // status ("exit status 1", "signal: killed" when the context ended) or why
  // it could not start.
  base::Error err{};
  // Standard output and error in the order they were written (one pipe for
  // both), at most kRepoCommandOutputCap bytes; empty when it did not start.
  std::string output{};
};

// Runs argv (the program first, searched in PATH when it has no '/') in dir
// with the default child environment: no variable the worker withholds (the
// bus settings, API keys) reaches repository code. The child runs in its own
// process group, which is killed when ctx ends; the call returns then even
// when a grandchild still holds the output pipe. No time-out of its own.
RepoCommandRun RunRepoCommand(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& argv);

}  // namespace ostrel::workflow
