// The ripgrep executable that the grep tool runs. The library carries it as
// data; the first call of Path in a process writes it into a fresh
// "kivo-rg-*" directory under the system's temporary directory (left in place)
// and checks that it runs there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantry::toolkit::rg {

// The prepared executable's path, or why it could not be prepared. The first
// call does the work; every later call, from any thread, returns the same
// answer without trying again. Errors: "create rg temp dir: %w",
// "write embedded rg: %w", "run embedded rg: %w".
base::Result<std::string> Path();

// The carried executable image.
std::string_view Binary();

// Writes the image as "rg" (mode 0755) into a new "kivo-rg-*" directory under
// `tmp_dir` and checks that `rg --version` runs. Returns the executable's path.
base::Result<std::string> extract(const std::string& tmp_dir);

}  // namespace vantry::toolkit::rg
