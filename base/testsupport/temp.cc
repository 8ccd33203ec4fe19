#include "base/testsupport/temp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/path.h"

extern char** environ;

namespace base::testsupport {
namespace {

Error Errno(std::string_view what) {
  return Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The caller's environment with the given "NAME=value" entries replacing or
// adding to it.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](std::string_view entry) {
    const size_t eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (!vars.count(name)) order.push_back(name);
    vars[name] = std::string(entry);
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const std::string& e : extra) put(e);
  std::vector<std::string> out;
  for (const std::string& name : order) out.push_back(vars[name]);
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the posix_spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrel-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = std::move(tmpl);
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) ADD_FAILURE() << "TempDir: removing " << path_ << ": " << ec.message();
  path_.clear();
}

Error WriteFile(const std::string& path, std::string_view content) {
  if (Error err = MkdirAll(Dir(path), 0777)) return err;
  return base::WriteFile(path, content, 0666);
}

Result<int> FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  Error err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    err = Errno("bind 127.0.0.1:0");
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    err = Errno("getsockname");
  }
  ::close(fd);
  if (err) return err;
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                         const SpawnOptions& opts) {
  if (argv.empty()) return Error::New("spawn: empty command");
  ChildProcess child;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) CloseFd(*fd);
  };
  if ((opts.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (opts.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    Error err = Errno("spawn: pipe");
    close_pipes();
    return err;
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (opts.capture_stdout) {
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (opts.capture_stderr) {
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, opts.dir.c_str());
  // Own process group, so that the whole tree can be signalled; default
  // signal mask and dispositions whatever the test process has set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = MergedEnv(opts.env);
  std::vector<char*> cargs = CStrings(args);
  std::vector<char*> cenv = CStrings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargs[0], &setup.actions, &setup.attr, cargs.data(), cenv.data());
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (rc != 0) {
    close_pipes();
    return Error::New(fmt::format("spawn {}: {}", argv[0], std::strerror(rc)));
  }
  child.pid_ = pid;
  child.stdout_fd_ = out_pipe[0];
  child.stderr_fd_ = err_pipe[0];
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd_ < 0) return Errno("pidfd_open");  // the destructor kills and reaps
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Close(); }

void ChildProcess::Close() {
  if (pid_ > 0 && !status_) {
    Signal(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  CloseFd(pidfd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  pid_ = -1;
}

void ChildProcess::Signal(int sig) {
  // Before the child is reaped its process group id cannot be reused.
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n > 0) break;
      if (n == 0 || errno != EINTR) return std::nullopt;
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  status_ = status;
  return status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (auto status = Wait(grace)) return *status;
  Signal(SIGKILL);
  return Wait(std::chrono::hours(1)).value_or(-1);
}

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const SpawnOptions& opts,
                                 std::chrono::milliseconds timeout) {
  SpawnOptions o = opts;
  o.capture_stdout = o.capture_stderr = true;
  Result<ChildProcess> spawned = ChildProcess::Spawn(argv, o);
  if (!spawned.ok()) return spawned.error();
  ChildProcess& child = *spawned;
  CommandResult res;

  // Read both pipes until the child exits; what a detached grandchild may
  // still write afterwards is not waited for.
  for (int fd : {child.stdout_fd(), child.stderr_fd()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  auto drain = [](int fd, std::string& into) {
    char buf[8192];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EINTR);  // true: no more ever
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_done = false, err_done = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fds[3] = {{out_done ? -1 : child.stdout_fd_, POLLIN, 0},
                     {err_done ? -1 : child.stderr_fd_, POLLIN, 0},
                     {child.pidfd_, POLLIN, 0}};
    const int n = left.count() > 0 ? ::poll(fds, 3, static_cast<int>(left.count())) : 0;
    if (n == 0) {
      child.Stop(std::chrono::milliseconds(0));
      return Error::New(fmt::format("{}: still running after {} ms; killed", argv[0], timeout.count()));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("poll");
    }
    if (!out_done && fds[0].revents) out_done = drain(child.stdout_fd_, res.stdout_text);
    if (!err_done && fds[1].revents) err_done = drain(child.stderr_fd_, res.stderr_text);
    if (fds[2].revents) {
      drain(child.stdout_fd_, res.stdout_text);
      drain(child.stderr_fd_, res.stderr_text);
      break;
    }
  }
  const int status = child.Wait(std::chrono::hours(1)).value_or(-1);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

}  // namespace base::testsupport
