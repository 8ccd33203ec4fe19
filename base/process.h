// Child processes: the one runner every tool, gate and helper goes through.
// Run starts a program and waits for it with bounded output capture; Spawn starts
// a long-lived child the caller talks to over its own descriptors. Each child runs
// in its own process group with a clean signal state and only the descriptors it
// is given, below a reaper of its own: whatever the child starts, however it
// detaches (setsid, double fork), is killed when the call ends or the worker
// dies. No child gains privileges through a program it runs (no_new_privs), and
// none keeps an ambient capability or one that reaches the worker's or the
// kernel's memory (CAP_SYS_PTRACE, CAP_SYS_RAWIO, CAP_SYS_ADMIN, CAP_BPF,
// CAP_PERFMON, CAP_SYS_MODULE), even under a worker running as root. The first
// start makes this process a child subreaper: a reaper killed from below leaves
// its processes here, where they are killed (ReapOrphans). Outcome texts are
// Go's os/exec texts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/environ.h"
#include "base/error.h"
#include "base/file.h"

namespace base {

// Go's exec.ErrNotFound and exec.ErrDot. LookPath and Run wrap them as
// `exec: "name": <sentinel text>`.
inline constexpr Sentinel ErrNotFound{"executable file not found in $PATH"};
inline constexpr Sentinel ErrDot{"cannot run executable found relative to current directory"};

// Go's exec.LookPath against this process's PATH. A name holding '/' is checked
// as it is. Errors: `exec: "name": executable file not found in $PATH` (wraps
// ErrNotFound), ErrDot for a hit through a relative PATH entry, or the stat error.
Result<std::string> LookPath(std::string_view file);

// ---------------------------------------------------------------------------
// Exit outcomes.

struct ExitStatus {
  int exit_code = -1;  // -1 when a signal ended the process
  int signal = 0;      // the terminating signal, 0 after a normal exit
  bool core_dumped = false;

  bool success() const { return signal == 0 && exit_code == 0; }
  // Go's ProcessState.String(): "exit status 2", "signal: killed",
  // "signal: segmentation fault (core dumped)".
  std::string String() const;
  // Success for exit status 0; else an error with String() as text carrying an
  // ExitError detail (base::As<ExitError>).
  Error Err() const;
};

// Detail of a non-zero exit (Go's *exec.ExitError).
class ExitError : public ErrorDetail {
 public:
  explicit ExitError(ExitStatus s) : status(s) {}
  ExitStatus status;
};

// Go's lower-case name of a Linux signal ("killed", "terminated", "hangup");
// "signal N" for one without a name.
std::string SignalName(int sig);

// ---------------------------------------------------------------------------
// Run to completion.

// How long output is still read after the main child has ended (or its group was
// killed) while something else (a background grandchild) holds the pipes open.
inline constexpr std::chrono::milliseconds kPipeGrace{200};
// Default per-stream memory cap.
inline constexpr std::size_t kDefaultOutputCap = 32u << 20;

// Capture of one output stream.
struct OutputOptions {
  // Bytes kept in memory. Beyond it bytes are counted but not kept.
  std::size_t cap = kDefaultOutputCap;
  // Keep the last `cap` bytes instead of the first.
  bool keep_tail = false;
  // When set and the stream outgrows `cap`, the file at this path is created
  // (mode 0600, truncated) and receives the whole stream from its first byte, so
  // it holds everything while memory holds only `cap` bytes. Not created when
  // the stream fits. Never removed by Run.
  std::string spill_path;
};

struct RunOptions {
  // argv[0] is searched with LookPath when it has no '/'.
  std::vector<std::string> argv;
  // Working directory; empty: this process's. A missing one fails with Go's
  // "chdir <dir>: no such file or directory".
  std::string dir;
  // The child's environment as given ("NAME=value"); nullopt:
  // DefaultChildEnv(ctx.WithheldEnv()), plus PWD=<absolute, cleaned dir> when `dir` is
  // set (as Go does).
  std::optional<std::vector<std::string>> env;
  // Standard output and error through one pipe, in write order, into `out`.
  bool merge_output = false;
  OutputOptions stdout_opts;
  OutputOptions stderr_opts;  // unused when merged
  // Called on the calling thread with every chunk as it arrives (1 = stdout or
  // merged, 2 = stderr), before any cap applies.
  std::function<void(int stream, std::string_view chunk)> on_output;
  // Ends the run like the context's deadline; zero: none.
  std::chrono::nanoseconds timeout{0};
  // When the run ends, processes the child started and left running are left
  // alone instead of killed: only for a desktop opener, whose browser must
  // outlive it. A time-out or the context's end still kills the child's own
  // process group, and with its reaper everything else the child started.
  bool release_descendants = false;
  // When set, the program run is the executable image open at this descriptor
  // (borrowed; read-only, e.g. a sealed in-memory file), and argv[0] is only
  // the name it sees. It is never a script.
  int exec_fd = -1;
};

// `bash -c script` options; the rest stay at their defaults.
RunOptions BashCommand(std::string script);

struct CapturedOutput {
  std::string data;          // at most the stream's cap
  std::uint64_t total = 0;   // every byte the stream carried
  bool truncated = false;    // total > data.size()
  bool spilled = false;      // spill_path holds the whole stream
  Error spill_err;           // the spill file could not be created or written
};

struct RunResult {
  // Success, or why the run failed: not started (LookPath, chdir, fork/exec
  // errors, or the context had already ended), or the exit outcome's error
  // ("exit status 1", "signal: killed"; carries ExitError). When the context or
  // the time-out ended the run, err is the exit outcome (normally
  // "signal: killed") and ctx_err says why: callers test ctx_err first.
  Error err;
  // The context's error (ErrDeadlineExceeded also for `timeout`) when it ended
  // before the child did; success otherwise.
  Error ctx_err;
  bool started = false;
  ExitStatus status;       // meaningful when started
  bool killed = false;     // we sent SIGKILL to the group (context or time-out)
  // The pipes were still held open (by background processes) when the grace
  // after the child's end ran out; output after that point is lost.
  bool pipes_abandoned = false;
  std::chrono::nanoseconds duration{0};
  CapturedOutput out;  // stdout, or both streams when merged
  CapturedOutput err_out;
};

// Runs one child to completion: starts it (stdin /dev/null), reads its output
// until the child has ended and its pipes closed (or kPipeGrace after its end),
// and reaps it. On context end or time-out the child's process group is killed
// with SIGKILL. Before Run returns, every process the child started (in any
// process group or session) is killed and gone. Never holds more than the caps
// of output in memory. Thread-safe: any number of threads may Run at once.
// Callers must not reap children they did not start (no waitpid(-1)). A
// reaper that ends without reporting the child's exit (killed from below)
// ends the run with "signal: killed"; one that does not answer (stopped) is
// killed with the child's process group when the context or time-out ends.
RunResult Run(const Context& ctx, const RunOptions& opts);

// Kills and reaps every child of this process that is not the reaper of a call
// still running: processes left to it by a reaper that was killed, and their
// own children in turn, until none is left. Reapers are never reaped here, so
// no call loses its child's exit status. Also done whenever a killed reaper is
// reaped; a process that leaves SIGCHLD to one waiting thread calls it when
// SIGCHLD arrives. A child this process started other than through this runner
// is told apart by its lack of no_new_privs and left alone; when this process
// runs with no_new_privs itself, it is taken too. Thread-safe; blocks until the
// killed processes are gone.
void ReapOrphans();

// ---------------------------------------------------------------------------
// Long-lived children.

struct FdMapping {
  int child_fd;   // the number the child sees
  int parent_fd;  // borrowed; the caller keeps and closes it
};

struct SpawnOptions {
  std::vector<std::string> argv;  // as RunOptions::argv
  std::string dir;                // as RunOptions::dir
  std::optional<std::vector<std::string>> env;  // as RunOptions::env
  // Where the child's standard output and error go (borrowed parent fds). Any
  // left unset goes to one pipe whose read end is Child::output().
  std::optional<int> stdout_fd;
  std::optional<int> stderr_fd;
  // Further descriptors, e.g. {3, r} and {4, w} for a framed channel. The child
  // gets exactly these numbers even when they collide with parent numbers or
  // each other. Child fds 0-2 are not allowed here.
  std::vector<FdMapping> fds;
};

class Reaper;  // process.cc: the per-child reaper

// A started child. Move-only; the destructor kills the child, if it still runs,
// and every process it started (SIGKILL), and returns once they are gone (a
// reaper stopped from below is killed after a second). Not
// thread-safe: one owner calls its methods (a Wait is ended from elsewhere
// through its context).
class Child {
 public:
  Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The read end of the output pipe (blocking, close-on-exec); -1 when both
  // streams went to caller fds. Owned by the Child; see TakeOutput.
  int output() const { return out_.get(); }
  UniqueFd TakeOutput() { return std::move(out_); }

  // Sends sig to the child's whole process group; success without signalling
  // once the child has ended (its group id may no longer be ours). Errors:
  // "kill: invalid argument" for a number that is not a signal.
  Error KillGroup(int sig);
  // Waits until the child ends; the error is ctx.Err() when the context ends
  // first (the child keeps running). Repeated calls after the end return the
  // same status.
  Result<ExitStatus> Wait(const Context& ctx);
  // The status if the child has ended, without blocking.
  std::optional<ExitStatus> TryWait();

 private:
  friend Result<Child> Spawn(const SpawnOptions& opts);
  void Destroy();

  pid_t pid_ = -1;
  std::unique_ptr<Reaper> reaper_;
  UniqueFd out_;
};

// Starts a long-lived child with stdin /dev/null and its own process group,
// below its own reaper (see Child). Errors as Run's start errors. Thread-safe.
Result<Child> Spawn(const SpawnOptions& opts);

}  // namespace base
