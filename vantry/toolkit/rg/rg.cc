#include "vantry/toolkit/rg/rg.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"

extern "C" const char vantry_rg_binary_start[];
extern "C" const char vantry_rg_binary_end[];

namespace vantry::toolkit::rg {
namespace {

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

}  // namespace

std::string_view Binary() {
  return std::string_view(vantry_rg_binary_start,
                          static_cast<size_t>(vantry_rg_binary_end - vantry_rg_binary_start));
}

base::Result<std::string> extract(const std::string& tmp_dir) {
  base::Result<std::string> dir = base::MkdirTemp(tmp_dir, "kivo-rg-");
  if (!dir.ok()) return base::Errorf("create rg temp dir: {}", base::W{dir.error()});
  std::string path = base::Join(*dir, "rg");
  if (base::Error err = base::WriteFile(path, Binary(), 0755)) {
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
    base::Result<std::string> r = extract(base::DefaultTempDir());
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
