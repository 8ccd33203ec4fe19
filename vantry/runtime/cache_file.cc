/*
 * Opens cache directories and reads or replaces single files in them. A caller first gets a
 * cacheDirHandle from Open or OpenPrivate and then passes it to replaceCacheFile or
 * readPrivateCacheFile, which work relative to its descriptor. Owner and mode are checked with
 * fstat on what is already open, so a swap of the path after the open cannot change what was
 * checked.
 */
#include "vantry/runtime/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/beneath.h"
#include "base/path.h"

namespace vantry::runtime {

base::Result<cacheDirHandle> cacheDirHandle::Open(const std::string& path) {
  // O_DIRECTORY fails the open for anything but a directory, and O_CLOEXEC keeps the descriptor
  // out of programs started later.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  cacheDirHandle h;
  h.fd_ = std::move(fd);
  h.path_ = path;
  return h;
}

base::Result<cacheDirHandle> cacheDirHandle::OpenPrivate(const std::string& path) {
  base::Result<cacheDirHandle> h = Open(path);
  if (!h.ok()) return h.error();
  struct stat st {};
  if (::fstat(h->fd(), &st) != 0) return base::PathError("stat", path, errno);
  // Another user who owns or may write to the directory could read the
  // cache, plant one, or swap its entries.
  if (st.st_uid != ::geteuid()) {
    return base::Error::New(
        fmt::format("cache directory {} is owned by uid {}, not by this user", path, st.st_uid));
  }
  // Mode 0775 is refused for its group write bit; 0755 passes, as read access is not tested here.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Error::New(
        fmt::format("cache directory {} is writable by others (mode {:04o})", path, st.st_mode & 07777));
  }
  return h;
}

base::Error replaceCacheFile(const cacheDirHandle& dir, std::string_view name, std::string_view data,
                             mode_t mode) {
  return base::WriteFileAtomicAt(dir.fd(), dir.path(), name, data, mode);
}

base::Result<std::string> readPrivateCacheFile(const cacheDirHandle& dir, std::string_view name,
                                               std::size_t limit) {
  std::string path = base::Join(dir.path(), name);
  // Non-blocking: a planted FIFO must not hang the open.
  base::UniqueFd fd(
      ::openat(dir.fd(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A link as the last component fails already here, through O_NOFOLLOW, not in the checks below.
  if (!fd) return base::PathError("open", path, errno);
  struct stat st {};
  // The first check that fails decides the text. Mode 0600 passes and 0640 does not, since a
  // single group or other bit is enough to refuse.
  base::Error refused;
  if (::fstat(fd.get(), &st) != 0) {
    refused = base::PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = base::Error::New(fmt::format("cache file {} is not a regular file", path));
  } else if (st.st_uid != ::geteuid()) {
    refused =
        base::Error::New(fmt::format("cache file {} is owned by uid {}, not by this user", path, st.st_uid));
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    refused = base::Error::New(
        fmt::format("cache file {} is open to others (mode {:04o})", path, st.st_mode & 07777));
  }
  if (refused) return refused;
  // The limit may exceed what int64_t holds. Capping it keeps the conversion from turning
  // negative, and max + 1 still fits.
  const int64_t max = static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX - 1));
  base::Result<std::string> data = base::ReadUpTo(base::Context::Background(), fd.get(), max, path);
  if (data.ok() && data->size() > limit) {
    return base::Error::New(fmt::format("{} is larger than {} bytes", path, limit));
  }
  return data;
}

}  // namespace vantry::runtime
