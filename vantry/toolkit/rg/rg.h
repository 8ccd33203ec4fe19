// The ripgrep executable that the grep tool runs. The library carries it as
// data; the first call of Program in a process puts it into a sealed
// in-memory file (or, where that is refused, an unlinked temporary file) and
// keeps a read-only descriptor of it, which base::Run executes (exec_fd). No
// path names it that anything could replace, and nothing of it outlives the
// process.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace vantry::toolkit::rg {

// A read-only, close-on-exec descriptor of the prepared executable, open for
// the rest of the process, or why it could not be prepared. The first call does
// the work; every later call, from any thread, returns the same answer without
// trying again. Errors as extract's.
base::Result<int> Program();

// The carried executable image.
std::string_view Binary();

// A new read-only descriptor of the image: a memfd sealed against every change,
// or, where the kernel refuses one, fileImage under `tmp_dir`.
base::Result<base::UniqueFd> extract(const std::string& tmp_dir);

// The image written to a new "kivo-rg-*" file under `tmp_dir`, reopened
// read-only and its name removed. Errors: "create rg temp file: %w",
// "write embedded rg: %w" (also "<dir> is mounted noexec": nothing there would run).
base::Result<base::UniqueFd> fileImage(const std::string& tmp_dir);

}  // namespace vantry::toolkit::rg
