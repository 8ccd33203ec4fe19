// Files the worker reads itself out of a repository's worktree (the gate
// script, stage scripts, skill files and plugins), all by one rule, so that a
// hostile repository can neither point the worker outside the worktree nor
// hang it or exhaust its memory with what it commits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

// Size limits the callers pass: a script or plugin, and a SKILL.md.
inline constexpr int64_t kMaxRepoScriptBytes = int64_t{4} << 20;
inline constexpr int64_t kMaxRepoSkillBytes = int64_t{1} << 20;

// A repository file that exists but may not be read: reached through a
// symbolic link, not a regular file, too large, or not readable.
inline constexpr Sentinel ErrUnreadableRepoFile{"unreadable repository file"};

// The bytes of `rel` (relative, e.g. ".ostrel/gate.go") below the worktree
// `root`. The file is opened below root without following a symbolic link in
// any component, must be a regular file (a FIFO or device is never opened for
// reading) of at most max_bytes, and is read while ctx lasts.
// Errors, naming root joined with rel, never the file's content:
//   missing (the file or a directory on the way): "open <path>: no such file
//     or directory", wrapping ErrNotExist;
//   a link on the way: "open <path>: symbolic link not followed";
//   a directory: "read <path>: is a directory"; another non-regular file:
//     "read <path>: not a regular file";
//   too large: "read <path>: file exceeds the limit of <max_bytes> bytes";
//   other open or read failures: the system's "<op> <path>: <reason>";
//   the context's end: ctx.Err().
// All but the missing file and the context's end wrap ErrUnreadableRepoFile.
// Thread-safe.
Result<std::string> ReadRepoFile(const Context& ctx, const std::string& root, std::string_view rel,
                                 int64_t max_bytes);

// One entry of a repository directory; a symbolic link is never a directory.
struct RepoDirEntry {
  std::string name;
  bool is_dir = false;
};

// Go's os.ReadDir of `rel` below `root`, sorted by name, except that no
// symbolic link is followed on the way: a link anywhere in `rel` fails the
// listing, and an entry that is a link to a directory is not a directory.
// A missing directory wraps ErrNotExist. Thread-safe.
Result<std::vector<RepoDirEntry>> ReadRepoDir(const std::string& root, std::string_view rel);

}  // namespace base
