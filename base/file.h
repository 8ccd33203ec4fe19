// Files by path and by descriptor with Go's os package texts: the owned
// descriptor, Go's *fs.PathError and *os.LinkError, the ErrNotExist and
// ErrExist sentinels every such error wraps where Go's errors.Is would match
// them, and the whole-file helpers (read, write, write atomically, make
// directories, rename, modification time) the packages share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// Go's fs.ErrNotExist and fs.ErrExist: a PathError or LinkError for ENOENT
// wraps ErrNotExist, one for EEXIST or ENOTEMPTY wraps ErrExist, so that a
// missing file is told by identity, never by its text.
inline constexpr Sentinel ErrNotExist{"file does not exist"};
inline constexpr Sentinel ErrExist{"file already exists"};

// Go's syscall.Errno text: the C library's message with a lower-case first
// letter ("no such file or directory"); "errno N" for an unknown number.
std::string ErrnoText(int err);
// Go's *fs.PathError text: "<op> <path>: <errno text>", wrapping the sentinel
// above that err matches.
Error PathError(std::string_view op, std::string_view path, int err);
// Go's *os.LinkError text: "<op> <old> <new>: <errno text>", wrapping as PathError.
Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path, int err);

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes the descriptor and reports what close(2) said: "close <shown>: ...".
  Error Close(std::string_view shown);

 private:
  int fd_ = -1;
};

// The descriptor's bytes from its current position to its end. Errors:
// "read <shown>: ...".
Result<std::string> ReadAll(int fd, std::string_view shown);
// All of data to fd, retried on short writes and EINTR. Errors: "write <shown>: ...".
Error WriteAll(int fd, std::string_view data, std::string_view shown);

// Go's os.ReadFile.
Result<std::string> ReadFile(const std::string& path);
// Go's os.WriteFile: created with mode (before the umask) when missing,
// truncated otherwise.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

// A new file for reading and writing with mode 0600, named prefix, a random
// number and suffix (Go's os.CreateTemp with pattern "<prefix>*<suffix>"),
// created exclusively below the directory dir_fd, shown as dir in errors, so
// that nothing planted under the name is followed.
struct TempFile {
  UniqueFd fd;
  std::string name;  // CreateTempAt: the entry below the directory; CreateTemp: the path
};
Result<TempFile> CreateTempAt(int dir_fd, std::string_view dir, std::string_view prefix, std::string_view suffix);
// CreateTempAt in the directory dir, followed as given.
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix);
// Go's os.TempDir: $TMPDIR, or "/tmp" when it is unset or empty.
std::string DefaultTempDir();
// Go's os.MkdirTemp(dir, "<prefix>*"): a new directory with mode 0700; its path.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view prefix);

// Replaces the entry name of the directory dir_fd (shown as dir in errors)
// with a regular file holding data with exactly mode, whatever the umask:
// written to a temporary file of this writer's own in the same directory
// ("<name>.*.tmp", created exclusively) and renamed over name, so that a
// reader sees the old file or the new one, never a part, and a link found at
// name is replaced rather than written through. The temporary file is removed
// on failure. Errors: the failing step's PathError or LinkError.
Error WriteFileAtomicAt(int dir_fd, const std::string& dir, std::string_view name, std::string_view data,
                        mode_t mode);
// WriteFileAtomicAt in the directory of path, which is followed as given.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Go's os.MkdirAll: path and every missing parent, made with mode (before
// the umask); success when path already is a directory.
Error MkdirAll(const std::string& path, mode_t mode);
// Go's os.Rename.
Error Rename(const std::string& from, const std::string& to);
// The file's last modification (stat, links followed). Errors: "stat <path>: ...".
Result<std::chrono::system_clock::time_point> ModTime(const std::string& path);

}  // namespace base
