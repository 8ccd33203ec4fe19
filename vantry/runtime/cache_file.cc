#include "vantry/runtime/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "base/path.h"
#include "base/process.h"
#include "vantry/runtime/internal.h"

namespace vantry::runtime {
namespace {

std::string entryPath(const cacheDirHandle& dir, std::string_view name) {
  return base::Join(dir.path(), std::string(name));
}

// Reads `fd` to its end, at most `limit` bytes, and closes it.
base::Result<std::string> readAndClose(int fd, const std::string& path, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return base::Error::New(fmt::format("{} is larger than {} bytes", path, limit));
    }
  }
  ::close(fd);
  return out;
}

base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

cacheDirHandle::cacheDirHandle(cacheDirHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

cacheDirHandle& cacheDirHandle::operator=(cacheDirHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

cacheDirHandle::~cacheDirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<cacheDirHandle> cacheDirHandle::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  cacheDirHandle h;
  h.fd_ = fd;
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
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Error::New(
        fmt::format("cache directory {} is writable by others (mode {:04o})", path, st.st_mode & 07777));
  }
  return h;
}

base::Error replaceCacheFile(const cacheDirHandle& dir, std::string_view name, std::string_view data,
                             mode_t mode) {
  std::string tmp_name;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    base::Result<std::string> suffix = randomURLSafe(8);
    if (!suffix.ok()) return suffix.error();
    tmp_name = fmt::format("{}.tmp-{}", name, *suffix);
    fd = ::openat(dir.fd(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 9)) {
      return base::PathError("open", entryPath(dir, tmp_name), errno);
    }
  }
  std::string tmp_path = entryPath(dir, tmp_name);
  auto fail = [&](base::Error err) {
    ::unlinkat(dir.fd(), tmp_name.c_str(), 0);
    return err;
  };
  // The mode is exact, whatever the umask.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return fail(base::PathError("chmod", tmp_path, e));
  }
  if (base::Error err = writeAll(fd, data, tmp_path)) {
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(base::PathError("close", tmp_path, errno));
  std::string target(name);
  if (::renameat(dir.fd(), tmp_name.c_str(), dir.fd(), target.c_str()) != 0) {
    return fail(base::Error::New(
        fmt::format("rename {} {}: {}", tmp_path, entryPath(dir, target), base::ErrnoText(errno))));
  }
  return {};
}

base::Result<std::string> readPrivateCacheFile(const cacheDirHandle& dir, std::string_view name,
                                               std::size_t limit) {
  std::string path = entryPath(dir, name);
  // Non-blocking: a planted FIFO must not hang the open.
  int fd = ::openat(dir.fd(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  struct stat st {};
  base::Error refused;
  if (::fstat(fd, &st) != 0) {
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
  if (refused) {
    ::close(fd);
    return refused;
  }
  return readAndClose(fd, path, limit);
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  return readAndClose(fd, path, std::numeric_limits<std::size_t>::max());
}

base::Error makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = base::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (base::Error err = makeDirs(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::PathError("mkdir", path, errno);
  return {};
}

std::optional<std::chrono::system_clock::time_point> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

}  // namespace vantry::runtime
