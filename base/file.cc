#include "base/file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "base/path.h"

namespace base {

namespace {

Error Classified(std::string text, int err) {
  switch (err) {
    case ENOENT:
      return Error::Wrapping(std::move(text), {Error(ErrNotExist)});
    case EEXIST:
    case ENOTEMPTY:
      return Error::Wrapping(std::move(text), {Error(ErrExist)});
    default:
      return Error::New(std::move(text));
  }
}

// The random part of a temporary name, as Go's os.CreateTemp makes it.
std::string RandomPart() {
  thread_local std::mt19937 gen(std::random_device{}());
  return std::to_string(static_cast<uint32_t>(gen()));
}

constexpr int kTempAttempts = 10000;

}  // namespace

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  if (d == nullptr) return fmt::format("errno {}", err);
  std::string s(d);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Classified(fmt::format("{} {}: {}", op, path, ErrnoText(err)), err);
}

Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path, int err) {
  return Classified(fmt::format("{} {} {}: {}", op, old_path, new_path, ErrnoText(err)), err);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error UniqueFd::Close(std::string_view shown) {
  if (fd_ < 0) return {};
  if (::close(release()) != 0) return PathError("close", shown, errno);
  return {};
}

Result<std::string> ReadAll(int fd, std::string_view shown) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", shown, errno);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Error WriteAll(int fd, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PathError("write", shown, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PathError("open", path, errno);
  return ReadAll(fd.get(), path);
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return PathError("open", path, errno);
  if (Error err = WriteAll(fd.get(), data, path)) return err;
  return fd.Close(path);
}

Result<TempFile> CreateTempAt(int dir_fd, std::string_view dir, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = fmt::format("{}{}{}", prefix, RandomPart(), suffix);
    // O_EXCL: a link planted under the name is never followed.
    int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(name)};
    if (errno != EEXIST) return PathError("open", Join(std::string(dir), name), errno);
  }
  return PathError("createtemp", Join(std::string(dir), fmt::format("{}*{}", prefix, suffix)), EEXIST);
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return PathError("open", dir, errno);
  Result<TempFile> made = CreateTempAt(dir_fd.get(), dir, prefix, suffix);
  if (made.ok()) made->name = Join(dir, made->name);
  return made;
}

std::string DefaultTempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

Result<std::string> MkdirTemp(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string path = Join(dir, fmt::format("{}{}", prefix, RandomPart()));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return PathError("mkdir", path, errno);
  }
  return PathError("mkdirtemp", Join(dir, fmt::format("{}*", prefix)), EEXIST);
}

Error WriteFileAtomicAt(int dir_fd, const std::string& dir, std::string_view name, std::string_view data,
                        mode_t mode) {
  const std::string target(name);
  Result<TempFile> tmp = CreateTempAt(dir_fd, dir, target + ".", ".tmp");
  if (!tmp.ok()) return tmp.error();
  const std::string tmp_path = Join(dir, tmp->name);
  auto fail = [&](Error err) {
    tmp->fd.reset();
    ::unlinkat(dir_fd, tmp->name.c_str(), 0);
    return err;
  };
  if (::fchmod(tmp->fd.get(), mode) != 0) return fail(PathError("chmod", tmp_path, errno));
  if (Error err = WriteAll(tmp->fd.get(), data, tmp_path)) return fail(err);
  if (Error err = tmp->fd.Close(tmp_path)) return fail(err);
  if (::renameat(dir_fd, tmp->name.c_str(), dir_fd, target.c_str()) != 0) {
    return fail(LinkError("rename", tmp_path, Join(dir, target), errno));
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = Dir(path);
  UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return PathError("open", dir, errno);
  return WriteFileAtomicAt(dir_fd.get(), dir, Base(path), data, mode);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // The parent as Go's MkdirAll takes it: the text before the last element,
  // not cleaned, so that "a/../b" makes "a" too.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Error err = MkdirAll(path.substr(0, j - 1), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Made meanwhile by another caller: as good as made here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return LinkError("rename", from, to, errno);
  return {};
}

Result<std::chrono::system_clock::time_point> ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace base
