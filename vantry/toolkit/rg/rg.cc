/*
 * Provides the rg executable embedded in this program as an open descriptor. A sealed memory file
 * is tried first, then a temporary file that is unlinked at once. Either is written through one
 * descriptor and handed out through a read-only one, since Linux refuses to execute a file still
 * open for writing.
 */
#include "vantry/toolkit/rg/rg.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "base/path.h"

// Only the addresses of these symbols matter; the end lies one past the last byte.
extern "C" const char vantry_rg_binary_start[];
extern "C" const char vantry_rg_binary_end[];

namespace vantry::toolkit::rg {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// A read-only descriptor of the file open at `fd`, whatever its name.
base::Result<base::UniqueFd> ReopenReadOnly(int fd, const std::string& shown) {
  // Opening through /proc creates a new open file description; a dup would keep the write access.
  int ro = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC);
  if (ro < 0) return base::PathError("open", shown, errno);
  return base::UniqueFd(ro);
}

base::Result<base::UniqueFd> SealedImage() {
  // Kernels that know MFD_EXEC want it asked for; older ones refuse the flag.
  int fd = memfd_create("rg", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = memfd_create("rg", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return base::PathError("memfd_create", "rg", errno);
  base::UniqueFd rw(fd);
  if (base::Error err = base::WriteAll(fd, Binary(), "rg")) return err;
  // Sealing must follow the write, as F_SEAL_WRITE blocks further ones; F_SEAL_SEAL then fixes the
  // set of seals.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    return base::PathError("fcntl", "rg", errno);
  }
  return ReopenReadOnly(fd, "rg");
}

}  // namespace

std::string_view Binary() {
  return std::string_view(vantry_rg_binary_start,
                          static_cast<size_t>(vantry_rg_binary_end - vantry_rg_binary_start));
}

base::Result<base::UniqueFd> fileImage(const std::string& tmp_dir) {
  base::Result<base::TempFile> f = base::CreateTemp(tmp_dir, "kivo-rg-", "");
  if (!f.ok()) return base::Errorf("create rg temp file: {}", base::W{f.error()});
  const std::string path = f->name;
  // The lambda gathers every failure, so the unlink after it runs on each outcome.
  base::Result<base::UniqueFd> ro = [&]() -> base::Result<base::UniqueFd> {
    if (base::Error err = base::WriteAll(f->fd.get(), Binary(), path)) return err;
    if (fchmod(f->fd.get(), 0500) != 0) return base::PathError("chmod", path, errno);
    struct statvfs vfs;
    // Found here, a noexec mount gives a clear error instead of a failed exec later; if fstatvfs
    // itself fails, the check is skipped.
    if (fstatvfs(f->fd.get(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0) {
      return base::Error::New(tmp_dir + " is mounted noexec");
    }
    return ReopenReadOnly(f->fd.get(), path);
  }();
  ::unlink(path.c_str());
  if (!ro.ok()) return base::Errorf("write embedded rg: {}", base::W{ro.error()});
  return ro;
}

base::Result<base::UniqueFd> extract(const std::string& tmp_dir) {
  base::Result<base::UniqueFd> sealed = SealedImage();
  // The memory file's error is dropped; callers see only that of the fallback.
  if (sealed.ok()) return sealed;
  return fileImage(tmp_dir);
}

// Extracts once per process and caches the outcome, failure included, so there is no retry. The
// descriptor is shared and stays open: callers must not close it.
base::Result<int> Program() {
  static std::once_flag extractOnce;
  static int extractFd = -1;
  static base::Error* extractErr = nullptr;
  std::call_once(extractOnce, [] {
    base::Result<base::UniqueFd> r = extract(base::DefaultTempDir());
    if (r.ok()) {
      extractFd = r->release();
    } else {
      extractErr = new base::Error(r.error());
    }
  });
  if (extractErr != nullptr) return *extractErr;
  return extractFd;
}

}  // namespace vantry::toolkit::rg
