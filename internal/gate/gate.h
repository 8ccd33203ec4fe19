// Records a repository's gate script shares with the worker, and Blocking.
// The script sees them as the package "ostrel-core/internal/gate"; they cross
// to it field by field under their Go names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::gate {

// One judgement of the script; a level of "error" blocks.
struct Finding {
  std::string level{};
  std::string file{};     // may be empty
  std::int64_t line = 0;  // 1-based; 0 or less when not tied to a line (Go's int)
  std::string message{};

  bool operator==(const Finding&) const = default;
};

// The change the script judges.
struct GateContext {
  std::string diff{};
  std::vector<std::string> changed_files{};
  std::string dir{};       // the worktree directory
  std::string base_ref{};  // "origin/<base branch>"
  std::string repo{};      // "<owner>/<name>"
};

// True when at least one finding has the level "error" (case matters).
bool Blocking(const std::vector<Finding>& findings);

}  // namespace ostrel::gate
