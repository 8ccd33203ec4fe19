/*
 * Opens files through the openat2 system call and reads them into memory up to a limit. A caller
 * gets a directory descriptor from OpenDirectory, passes it to OpenBeneath for each path below it,
 * and may hand the result to ReadUpTo. Both open functions send a failed call's errno through
 * OpenError, which picks the sentinel to wrap.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {

namespace {

Error OpenError(std::string_view op, std::string_view shown, int err, Links links) {
  auto wrapping = [&](const Sentinel& s) {
    return Error::Wrapping(fmt::format("{} {}: {}", op, shown, s.text), {Error(s)});
  };
  switch (err) {
    case EXDEV:
      return wrapping(ErrEscapes);
    case ENOSYS:
      return wrapping(ErrNoConfinedOpen);
    case ELOOP:
      // Without links to follow, the only way to meet ELOOP is to meet a link.
      if (links == Links::kNever) return wrapping(ErrSymlink);
      return PathError(op, shown, err);
    default:
      return PathError(op, shown, err);
  }
}

}  // namespace

Result<UniqueFd> OpenDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OpenError("open", path, errno, Links::kBeneath);
  return UniqueFd(fd);
}

Result<UniqueFd> OpenBeneath(int dir_fd, std::string_view rel, const BeneathOptions& opts, std::string_view op,
                             std::string_view shown) {
  open_how how{};
  how.flags = static_cast<uint64_t>(opts.flags | O_CLOEXEC);
  how.mode = (opts.flags & (O_CREAT | O_TMPFILE)) != 0 ? opts.mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (opts.links == Links::kNever) how.resolve |= RESOLVE_NO_SYMLINKS;
  // The copy supplies the terminating NUL that a string_view need not have.
  std::string path(rel.empty() ? std::string_view(".") : rel);
  // EAGAIN: a rename or mount raced with the walk and the kernel could not
  // vouch for "..", so the walk is simply tried again.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    int err = errno;
    // EINTR is retried without limit, EAGAIN only while attempt is below 64, so lasting
    // interference ends as an error.
    if ((err == EAGAIN && attempt < 64) || err == EINTR) continue;
    return OpenError(op, shown, err, opts.links);
  }
}

Result<std::string> ReadUpTo(const Context& ctx, int fd, int64_t max, std::string_view shown) {
  const size_t want = static_cast<size_t>(std::max<int64_t>(max, 0)) + 1;
  struct stat st;
  // The extra byte leaves room for the read that finds the end: a 10-byte file with max 20 gets an
  // 11-byte buffer and never grows.
  size_t hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  std::string out(std::min(want, hint), '\0');
  size_t got = 0;
  while (got < want) {
    if (Error err = ctx.Err()) return err;
    // A full buffer must grow first, as a zero-length read would return 0 and pass for the end.
    if (got == out.size()) out.resize(std::min(want, got * 2));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", shown, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace base
