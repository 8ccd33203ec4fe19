// Tool discovery from Go source: the registration calls written in a
// directory's Go files are counted and the entries they spell out as literals
// are offered to a registry. The source is read with Go's own parser in the
// script helper, only as text: nothing is compiled or run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/tools/registry.h"

namespace ostrel::tools {

// A read-only tree of files named by slash-separated paths ("." is its top).
class SourceFS {
 public:
  virtual ~SourceFS() = default;
  // The names of the entries of directory `dir`, sorted.
  virtual base::Result<std::vector<std::string>> ReadDir(const base::Context& ctx, const std::string& dir) const = 0;
  // The whole file.
  virtual base::Result<std::string> ReadFile(const base::Context& ctx, const std::string& name) const = 0;
};

// Go's fs.Glob: the names matching `pattern` (base::Match per element), in
// name order; directories that cannot be listed match nothing. A malformed
// pattern gives base::ErrBadPattern.
base::Result<std::vector<std::string>> Glob(const base::Context& ctx, const SourceFS& fs, std::string_view pattern);

// The files below `root` on disk, read as the worker reads repository files:
// no symbolic link followed on the way, regular files of at most
// base::kMaxRepoScriptBytes.
std::unique_ptr<SourceFS> DirFS(std::string root);

}  // namespace ostrel::tools
