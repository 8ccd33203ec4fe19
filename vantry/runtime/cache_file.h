// Package-private: the runtime's cache files (sign-in tokens, the model
// catalogue). A cache is replaced whole through a temporary file of the
// writer's own, so a reader never sees a partial file, concurrent writers never
// share a temporary file, and a link planted at either name is never followed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace vantry::runtime {

// An open directory; its entries are reached through the descriptor, so the
// path may change meaning afterwards without effect. Move-only.
class cacheDirHandle {
 public:
  // The directory at `path` (a link to a directory is followed). Errors: Go's
  // *PathError texts ("open <path>: ...").
  static base::Result<cacheDirHandle> Open(const std::string& path);
  // As Open, and refused unless the directory is owned by the effective user
  // and neither its group nor others may write to it.
  static base::Result<cacheDirHandle> OpenPrivate(const std::string& path);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// Replaces the entry `name` of `dir` with a regular file holding `data` with
// exactly `mode` (base::WriteFileAtomicAt): written to a new temporary file in
// `dir` (a random name, created exclusively, links not followed) and renamed
// over `name`, which replaces a link found there instead of writing through
// it. The temporary file is removed on failure. Errors: the failing step's
// *PathError text.
base::Error replaceCacheFile(const cacheDirHandle& dir, std::string_view name, std::string_view data,
                             mode_t mode);

// The content of the entry `name` of `dir`, at most `limit` bytes. Refused
// when it is a link, not a regular file, not owned by the effective user, or
// open to its group or others in any way.
base::Result<std::string> readPrivateCacheFile(const cacheDirHandle& dir, std::string_view name,
                                               std::size_t limit);

}  // namespace vantry::runtime
