#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/path.h"
#include "base/process.h"
#include "vantry/runtime/internal.h"

namespace vantry::runtime {

base::Error newRequestError(const base::HttpRequest& req) {
  base::Error err = base::CheckRequest(req);
  if (!err || base::Is(err, base::ErrInvalidHeader)) return {};
  std::string text = err.message();
  if (text.starts_with("unsupported protocol scheme ") || text == "http: no Host in request URL") return {};
  return err;
}

exchangeResult doExchange(const base::Context& ctx, const base::HttpClient& client,
                          const base::HttpRequest& req, std::size_t max_body) {
  exchangeResult out;
  auto stream = client.Stream(ctx, req);
  if (!stream.ok()) {
    out.send_err = stream.error();
    return out;
  }
  std::unique_ptr<base::HttpBodyStream> body = std::move(*stream);
  out.status = body->status();
  base::Result<std::string> data = body->ReadAll(max_body);
  body->Close();
  if (!data.ok()) {
    out.read_err = data.error();
  } else {
    out.body = std::move(*data);
  }
  return out;
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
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
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Error writeFileMode(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::PathError("open", path, errno);
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return base::PathError("chmod", path, e);
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::PathError("write", path, e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return base::PathError("close", path, errno);
  return {};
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

base::Error renameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::Error::New(fmt::format("rename {} {}: {}", from, to, base::ErrnoText(errno)));
  }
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
