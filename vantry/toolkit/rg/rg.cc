#include "vantry/toolkit/rg/rg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "base/path.h"
#include "base/process.h"

extern "C" const char vantry_rg_binary_start[];
extern "C" const char vantry_rg_binary_end[];

namespace vantry::toolkit::rg {
namespace {

std::string errnoText(int err) {
  std::string s = strerrordesc_np(err) ? strerrordesc_np(err) : fmt::format("errno {}", err);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

base::Error pathError(std::string_view op, std::string_view path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

// Go's os.MkdirTemp(dir, "kivo-rg-*").
base::Result<std::string> mkdirTemp(const std::string& dir) {
  std::random_device rd;
  std::string path;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = base::Join(dir, "kivo-rg-" + std::to_string(static_cast<uint32_t>(rd())));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return pathError("mkdir", path, errno);
  }
  return pathError("mkdirtemp", base::Join(dir, "kivo-rg-*"), EEXIST);
}

base::Error writeExecutable(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return pathError("open", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return pathError("write", path, e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return pathError("close", path, errno);
  return {};
}

// Whether the written copy runs: a temporary directory mounted noexec, or a
// damaged image, would otherwise fail every search.
base::Error checkRuns(const std::string& path) {
  base::Error err;
  // A child forked elsewhere at the moment of the write may briefly hold the
  // file open for writing ("text file busy"); a few attempts ride that out.
  for (int attempt = 0; attempt < 3; ++attempt) {
    base::RunOptions opts;
    opts.argv = {path, "--version"};
    opts.timeout = std::chrono::seconds(10);
    opts.stdout_opts.cap = 4096;
    opts.stderr_opts.cap = 4096;
    base::RunResult run = base::Run(base::Context::Background(), opts);
    if (!run.err) return {};
    err = run.err;
    if (run.started) break;
    (void)base::Context::Background().Sleep(std::chrono::milliseconds(20));
  }
  return err;
}

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

}  // namespace

std::string_view Binary() {
  return std::string_view(vantry_rg_binary_start,
                          static_cast<size_t>(vantry_rg_binary_end - vantry_rg_binary_start));
}

base::Result<std::string> extract(const std::string& tmp_dir) {
  base::Result<std::string> dir = mkdirTemp(tmp_dir);
  if (!dir.ok()) return base::Errorf("create rg temp dir: {}", base::W{dir.error()});
  std::string path = base::Join(*dir, "rg");
  if (base::Error err = writeExecutable(path, Binary())) {
    return base::Errorf("write embedded rg: {}", base::W{err});
  }
  if (base::Error err = checkRuns(path)) return base::Errorf("run embedded rg: {}", base::W{err});
  return path;
}

base::Result<std::string> Path() {
  static std::once_flag extractOnce;
  static std::string* extractPath = nullptr;
  static base::Error* extractErr = nullptr;
  std::call_once(extractOnce, [] {
    base::Result<std::string> r = extract(systemTempDir());
    if (r.ok()) {
      extractPath = new std::string(std::move(*r));
    } else {
      extractErr = new base::Error(r.error());
    }
  });
  if (extractErr != nullptr) return *extractErr;
  return *extractPath;
}

}  // namespace vantry::toolkit::rg
