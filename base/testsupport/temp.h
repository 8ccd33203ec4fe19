// Test support: temporary directories and files, loopback ports, and child
// processes started with posix_spawn. Linked into tests only.
//
// Child processes run in their own process group and are killed with it when
// their owner is destroyed. posix_spawn cannot ask the kernel to kill a child
// when the test process dies (PR_SET_PDEATHSIG needs fork), so a test that
// crashes may leave its children running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object is destroyed. Aborts the test binary when no directory can
// be made. Movable; a moved-from TempDir owns nothing.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The absolute path, without a trailing slash.
  const std::string& path() const { return path_; }

 private:
  void Remove();
  std::string path_;
};

// Writes content to path, replacing the file and creating missing parent
// directories.
Error WriteFile(const std::string& path, std::string_view content);

// A TCP port on 127.0.0.1 that was free a moment ago: bound with port 0, read
// back and closed. Another process may take it before the caller binds it, so
// prefer servers that take port 0 or choose their own port and report it.
Result<int> FreeLoopbackPort();

struct SpawnOptions {
  // Working directory of the child; empty: the caller's.
  std::string dir{};
  // "NAME=value" entries added to (or replacing in) the caller's environment.
  std::vector<std::string> env{};
  // Whether the child's stdout and stderr go to pipes read through stdout_fd()
  // and stderr_fd(); otherwise they go to /dev/null. Stdin is always /dev/null.
  bool capture_stdout = true;
  bool capture_stderr = true;
};

struct CommandResult;

// A running child process in its own process group. Destroying it kills the
// group (SIGKILL) and reaps the child if that has not happened yet.
// Not thread-safe, except that another thread may read the pipes.
class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with the arguments argv[1..].
  static Result<ChildProcess> Spawn(const std::vector<std::string>& argv,
                                    const SpawnOptions& opts = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Read ends of the output pipes, owned by this object; -1 when not captured.
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // Sends sig to the child's process group (nothing once the child is reaped).
  void Signal(int sig);
  // Waits up to timeout for the child to exit and reaps it. Returns its wait
  // status (as waitpid gives it), or nullopt when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM to the group, up to `grace` for the child to exit, then SIGKILL.
  // Returns the wait status.
  int Stop(std::chrono::milliseconds grace);

 private:
  friend Result<CommandResult> RunCommand(const std::vector<std::string>&,
                                                 const SpawnOptions&, std::chrono::milliseconds);
  ChildProcess() = default;
  void Close();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
};

struct CommandResult {
  // The exit status, or 128 + the signal number when a signal ended it.
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs a command to its end, capturing its output. Fails when it cannot be
// started or runs longer than timeout (it is then killed); a non-zero exit is
// not a failure here.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const SpawnOptions& opts = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace base::testsupport
