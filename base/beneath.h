// Opening files below a directory with the kernel's guarantee (openat2 with
// RESOLVE_BENEATH) that resolution never leaves it: no ".." above it, no
// absolute or /proc "magic" link, whatever the path says and whatever changes
// between a check and the open. The one confined open that the workspace
// tools and the readers of repository files share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace base {

// Resolution would have left the directory.
inline constexpr Sentinel ErrEscapes{"path escapes the directory"};
// A symbolic link met where none may be followed.
inline constexpr Sentinel ErrSymlink{"symbolic link not followed"};
// The kernel offers no confined open (openat2 needs Linux 5.6); nothing is
// ever opened unconfined in its place.
inline constexpr Sentinel ErrNoConfinedOpen{"confined open unavailable: the kernel lacks openat2"};

enum class Links {
  kBeneath,  // followed while they stay below the directory (relative targets only)
  kNever,    // none, in any component, the last one included
};

struct BeneathOptions {
  int flags = 0;  // open(2) flags (access mode, O_CREAT, O_DIRECTORY, O_PATH, ...); O_CLOEXEC is added
  mode_t mode = 0;  // for O_CREAT
  Links links = Links::kBeneath;
};

// The directory at `path` (followed as given: the caller trusts it), held as
// an O_PATH descriptor for OpenBeneath. Errors: "open <path>: ...", wrapping
// ErrNotExist when it is missing.
Result<UniqueFd> OpenDirectory(const std::string& path);

// Opens `rel` (relative; "." is the directory itself) below the directory
// `dir_fd`. Errors are "<op> <shown>: <reason>": the system's text, or the
// text of the sentinel they wrap (ErrEscapes, ErrSymlink, ErrNoConfinedOpen);
// a missing file also wraps ErrNotExist. Thread-safe; `dir_fd` is borrowed.
Result<UniqueFd> OpenBeneath(int dir_fd, std::string_view rel, const BeneathOptions& opts, std::string_view op,
                             std::string_view shown);

// The descriptor's bytes from its current position, at most max+1 of them so
// that the caller can tell a file larger than max. Checks ctx between reads
// and returns ctx.Err() once it has ended. Errors: "read <shown>: ...".
Result<std::string> ReadUpTo(const Context& ctx, int fd, int64_t max, std::string_view shown);

}  // namespace base
