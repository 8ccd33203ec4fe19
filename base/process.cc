#include "base/process.h"

#include "base/text.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace base {

// ---------------------------------------------------------------------------
// Texts as Go writes them.

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  if (d == nullptr) return fmt::format("errno {}", err);
  std::string s(d);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// A *fs.PathError: "<op> <path>: <errno text>".
Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

namespace {

ExitStatus DecodeWait(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

// ---------------------------------------------------------------------------
// The spawn core: one clone(CLONE_VM | CLONE_VFORK) path for Run and Spawn.

// Everything the child needs, prepared before the clone: the child runs on the
// parent's memory and may make only async-signal-safe system calls.
struct Prepared {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
};

Result<Prepared> Prepare(const std::vector<std::string>& argv, const std::string& dir,
                         const std::optional<std::vector<std::string>>& env) {
  if (argv.empty() || argv[0].empty()) return Error::New("exec: no command");
  Prepared p;
  if (argv[0].find('/') == std::string::npos) {
    auto lp = LookPath(argv[0]);
    if (!lp.ok()) return lp.error();
    p.path = *lp;
  } else {
    p.path = argv[0];
  }
  if (!dir.empty()) {
    // Go checks the directory before starting, for a clearer error than the
    // child's chdir failure.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return PathError("chdir", dir, errno);
  }
  p.argv = argv;
  p.dir = dir;
  if (env) {
    p.env = *env;
  } else {
    p.env = DefaultChildEnv();
    if (!dir.empty()) {
      std::string abs = dir;
      if (dir[0] != '/') {
        char buf[4096];
        if (::getcwd(buf, sizeof buf) != nullptr) abs = std::string(buf) + "/" + dir;
      }
      std::erase_if(p.env, [](const std::string& e) { return EnvName(e) == "PWD"; });
      p.env.push_back("PWD=" + abs);
    }
  }
  return p;
}

enum class Stage { kNone, kSetpgid, kParentGone, kChdir, kDup, kExec };

struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  const std::pair<int, int>* fds;  // {child fd, parent fd}
  int nfds;
  int floor;  // above every child fd
  pid_t parent;
  // Written by the child on failure; read by the parent after the clone returns.
  int err;
  Stage stage;
};

struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

#define OSTREL_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

OSTREL_CHILD_CODE [[noreturn]] void ChildFail(ChildArgs* a, Stage stage) {
  a->err = errno;
  a->stage = stage;
  _exit(127);
}

// The child side. No allocation, no locks, no sanitizer instrumentation: it runs
// on its own small stack in the parent's address space until execve.
OSTREL_CHILD_CODE int ChildMain(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  // Every signal back to its default (raw call: the C library and sanitizers
  // may filter some), while all are still blocked by the parent.
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  if (setpgid(0, 0) != 0) ChildFail(a, Stage::kSetpgid);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != a->parent) {
    errno = ESRCH;
    ChildFail(a, Stage::kParentGone);
  }
  if (a->dir != nullptr && chdir(a->dir) != 0) ChildFail(a, Stage::kChdir);
  // Move every source above all targets first, so a target never overwrites a
  // source still needed; then place them.
  int tmp[64];
  for (int i = 0; i < a->nfds; ++i) {
    tmp[i] = fcntl(a->fds[i].second, F_DUPFD_CLOEXEC, a->floor);
    if (tmp[i] < 0) ChildFail(a, Stage::kDup);
  }
  for (int i = 0; i < a->nfds; ++i) {
    if (dup2(tmp[i], a->fds[i].first) < 0) ChildFail(a, Stage::kDup);
  }
  for (int fd = 0; fd < a->floor; ++fd) {
    bool mapped = false;
    for (int i = 0; i < a->nfds; ++i) mapped = mapped || a->fds[i].first == fd;
    if (!mapped) close(fd);
  }
  if (syscall(SYS_close_range, a->floor, ~0U, 0) != 0) {
    for (int fd = a->floor; fd < 65536; ++fd) close(fd);
  }
  unsigned long empty = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof(unsigned long));
  execve(a->path, a->argv, a->envp);
  ChildFail(a, Stage::kExec);
  return 127;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

constexpr std::size_t kChildStack = 128 * 1024;

// Starts the prepared program with the given descriptor map; returns its pid.
// The child is placed in its own process group before this returns.
Result<pid_t> SpawnCore(Prepared& p, const std::vector<std::pair<int, int>>& fds) {
  std::vector<char*> argv = CStrings(p.argv);
  std::vector<char*> envp = CStrings(p.env);
  ChildArgs a{};
  a.path = p.path.c_str();
  a.argv = argv.data();
  a.envp = envp.data();
  a.dir = p.dir.empty() ? nullptr : p.dir.c_str();
  a.fds = fds.data();
  a.nfds = static_cast<int>(fds.size());
  a.floor = 3;
  for (auto& [c, _] : fds) a.floor = std::max(a.floor, c + 1);
  a.parent = getpid();
  a.stage = Stage::kNone;
  if (a.nfds > 64) return Error::New("fork/exec: too many descriptors");

  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return PathError("fork/exec", p.path, errno);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = clone(ChildMain, static_cast<char*>(stack) + kChildStack,
                    CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
  int clone_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kChildStack);
  if (pid < 0) return PathError("fork/exec", p.path, clone_err);
  if (a.stage != Stage::kNone) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return PathError("fork/exec", p.path, a.err);
  }
  return pid;
}

int PidfdOpen(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// One pipe; both ends close-on-exec.
Error MakePipe(UniqueFd& r, UniqueFd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return PathError("pipe", "", errno);
  r.reset(p[0]);
  w.reset(p[1]);
  return {};
}

Result<UniqueFd> OpenDevNull() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", "/dev/null", errno);
  return UniqueFd(fd);
}

// Reaps pid; blocking or not. Returns the status once reaped.
std::optional<ExitStatus> ReapPid(pid_t pid, bool block) {
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, block ? 0 : WNOHANG);
    if (r == pid) return DecodeWait(st);
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it (SIGCHLD ignored); the outcome is unknown.
    return ExitStatus{};
  }
}

// Wakes a poll() loop when a context is cancelled.
class Wakeup {
 public:
  explicit Wakeup(const Context& ctx) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    int fd = fd_.get();
    if (fd >= 0) {
      reg_ = ctx.OnDone([fd] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
      });
    }
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  Context::Registration reg_;
};

// Milliseconds for poll() until `t`, rounded up; 0 once passed.
int MillisUntil(Clock::time_point t) {
  auto d = t - Clock::now();
  if (d <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Without a pidfd the child's end is noticed by polling waitpid this often.
constexpr std::chrono::milliseconds kReapPoll{10};

// ---------------------------------------------------------------------------
// Output capture.

class Sink {
 public:
  Sink(const OutputOptions& o, CapturedOutput& out) : o_(o), out_(out) {}
  ~Sink() { Finish(); }

  void Add(std::string_view chunk) {
    const std::uint64_t before = out_.total;
    out_.total += chunk.size();
    if (out_.total > o_.cap && before <= o_.cap && !o_.spill_path.empty()) {
      // Memory still holds the whole stream so far: it starts the file.
      int fd = open(o_.spill_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
        out_.spill_err = PathError("open", o_.spill_path, errno);
      } else {
        spill_.reset(fd);
        out_.spilled = true;
        Spill(out_.data);
      }
    }
    if (spill_) Spill(chunk);
    Keep(chunk);
    out_.truncated = out_.total > out_.data.size();
  }

  void Finish() {
    if (ring_pos_ != 0) {
      std::rotate(out_.data.begin(), out_.data.begin() + static_cast<std::ptrdiff_t>(ring_pos_),
                  out_.data.end());
      ring_pos_ = 0;
    }
    spill_.reset();
  }

 private:
  void Keep(std::string_view c) {
    const std::size_t cap = o_.cap;
    std::size_t room = cap - out_.data.size();
    std::size_t take = std::min(room, c.size());
    out_.data.append(c.data(), take);
    c.remove_prefix(take);
    if (c.empty() || !o_.keep_tail || cap == 0) return;
    // Tail: the buffer is full and used as a ring starting at ring_pos_.
    if (c.size() >= cap) {
      out_.data.assign(c.data() + c.size() - cap, cap);
      ring_pos_ = 0;
      return;
    }
    std::size_t first = std::min(c.size(), cap - ring_pos_);
    out_.data.replace(ring_pos_, first, c.data(), first);
    out_.data.replace(0, c.size() - first, c.data() + first, c.size() - first);
    ring_pos_ = (ring_pos_ + c.size()) % cap;
  }

  void Spill(std::string_view c) {
    while (!c.empty()) {
      ssize_t n = write(spill_.get(), c.data(), c.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out_.spill_err = PathError("write", o_.spill_path, n < 0 ? errno : EIO);
        out_.spilled = false;
        spill_.reset();
        return;
      }
      c.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const OutputOptions& o_;
  CapturedOutput& out_;
  UniqueFd spill_;
  std::size_t ring_pos_ = 0;
};

// ---------------------------------------------------------------------------
// The spawner thread for long-lived children.

class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner;  // lives as long as the process
    return *s;
  }

  Result<pid_t> Run(Prepared& p, const std::vector<std::pair<int, int>>& fds) {
    std::packaged_task<Result<pid_t>()> task([&] { return SpawnCore(p, fds); });
    auto fut = task.get_future();
    {
      std::lock_guard lock(mu_);
      q_.push_back(&task);
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Spawner()
      : thread_([this] {
          // Process signals are never delivered to this thread.
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_SETMASK, &all, nullptr);
          for (;;) {
            std::packaged_task<Result<pid_t>()>* t;
            {
              std::unique_lock lock(mu_);
              cv_.wait(lock, [this] { return !q_.empty(); });
              t = q_.front();
              q_.pop_front();
            }
            (*t)();
          }
        }) {}

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<pid_t>()>*> q_;
  std::jthread thread_;
};

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  auto check = [](const std::string& path) -> Error {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
    if (!S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return {};
    return Error::New("permission denied");
  };
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (Error e = check(name)) return Errorf("exec: {}: {}", Quote(name), W{e});
    return name;
  }
  const char* env_path = getenv("PATH");
  std::string_view path = env_path ? env_path : "";
  for (;;) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string full = dir == "." ? name : (dir == "/" ? "/" : dir + "/") + name;
    if (!check(full)) {
      if (full[0] != '/') return Errorf("exec: {}: {}", Quote(name), W{ErrDot});
      return full;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Errorf("exec: {}: {}", Quote(name), W{ErrNotFound});
}

// ---------------------------------------------------------------------------
// Exit outcomes.

std::string SignalName(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[sig];
  return fmt::format("signal {}", sig);
}

std::string ExitStatus::String() const {
  if (signal != 0) {
    return "signal: " + SignalName(signal) + (core_dumped ? " (core dumped)" : "");
  }
  return fmt::format("exit status {}", exit_code);
}

Error ExitStatus::Err() const {
  if (success()) return {};
  return Error::Wrapping(String(), {}, std::make_shared<ExitError>(*this));
}

RunOptions BashCommand(std::string script) {
  RunOptions o;
  o.argv = {"bash", "-c", std::move(script)};
  return o;
}

// ---------------------------------------------------------------------------
// Run.

RunResult Run(const Context& parent, const RunOptions& opts) {
  const auto start = Clock::now();
  RunResult r;
  Context ctx = parent;
  CancelFunc cancel;
  if (opts.timeout > std::chrono::nanoseconds::zero()) {
    std::tie(ctx, cancel) = WithTimeout(parent, opts.timeout);
  }
  auto finish = [&] {
    cancel();
    r.duration = Clock::now() - start;
  };
  if (Error e = ctx.Err()) {
    r.err = r.ctx_err = e;
    finish();
    return r;
  }
  auto prepared = Prepare(opts.argv, opts.dir, opts.env);
  if (!prepared.ok()) {
    r.err = prepared.error();
    finish();
    return r;
  }
  auto devnull = OpenDevNull();
  if (!devnull.ok()) {
    r.err = devnull.error();
    finish();
    return r;
  }
  UniqueFd out_r, out_w, err_r, err_w;
  if (Error e = MakePipe(out_r, out_w)) {
    r.err = e;
    finish();
    return r;
  }
  if (!opts.merge_output) {
    if (Error e = MakePipe(err_r, err_w)) {
      r.err = e;
      finish();
    return r;
    }
  }
  std::vector<std::pair<int, int>> fds = {
      {0, devnull->get()},
      {1, out_w.get()},
      {2, opts.merge_output ? out_w.get() : err_w.get()},
  };
  auto pid_or = SpawnCore(*prepared, fds);
  out_w.reset();
  err_w.reset();
  devnull->reset();
  if (!pid_or.ok()) {
    r.err = pid_or.error();
    finish();
    return r;
  }
  const pid_t pid = *pid_or;
  r.started = true;
  UniqueFd pidfd(PidfdOpen(pid));
  Wakeup wake(ctx);

  struct Stream {
    UniqueFd fd;
    int id;
    std::optional<Sink> sink;
  };
  std::array<Stream, 2> streams;
  streams[0].fd = std::move(out_r);
  streams[0].id = 1;
  streams[0].sink.emplace(opts.stdout_opts, r.out);
  streams[1].fd = std::move(err_r);
  streams[1].id = 2;
  streams[1].sink.emplace(opts.stderr_opts, r.err_out);
  for (auto& s : streams) {
    if (s.fd) fcntl(s.fd.get(), F_SETFL, O_NONBLOCK);
  }

  std::vector<char> buf(64 * 1024);
  std::optional<ExitStatus> status;
  std::optional<Clock::time_point> grace_until;
  for (;;) {
    const bool open = streams[0].fd || streams[1].fd;
    if (status && !open) break;
    if (status && (Clock::now() >= *grace_until || ctx.Done())) {
      r.pipes_abandoned = true;
      break;
    }
    std::array<pollfd, 4> pfds;
    int n = 0;
    int idx_stream[2] = {-1, -1};
    int idx_pid = -1;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd) {
        idx_stream[i] = n;
        pfds[n++] = {streams[i].fd.get(), POLLIN, 0};
      }
    }
    if (!status && pidfd) {
      idx_pid = n;
      pfds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (!r.killed && wake.fd() >= 0) pfds[n++] = {wake.fd(), POLLIN, 0};
    int timeout = -1;
    auto bound = [&timeout](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
    if (!r.killed) {
      if (auto dl = ctx.Deadline()) bound(MillisUntil(*dl));
    }
    if (grace_until) bound(MillisUntil(*grace_until));
    if (!status && !pidfd) bound(static_cast<int>(kReapPoll.count()));
    int pr = poll(pfds.data(), static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) break;  // cannot happen with valid fds
    if (pr < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (idx_stream[i] < 0 || pfds[idx_stream[i]].revents == 0) continue;
      ssize_t got = read(streams[i].fd.get(), buf.data(), buf.size());
      if (got > 0) {
        std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
        if (opts.on_output) opts.on_output(streams[i].id, chunk);
        streams[i].sink->Add(chunk);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        streams[i].fd.reset();
      }
    }
    if (!r.killed && !status && ctx.Done()) {
      kill(-pid, SIGKILL);
      r.killed = true;
      r.ctx_err = ctx.Err();
    }
    if (!status && (idx_pid < 0 || pfds[idx_pid].revents != 0)) {
      status = ReapPid(pid, false);
      if (status) grace_until = Clock::now() + kPipeGrace;
    }
  }
  if (!status) {
    kill(-pid, SIGKILL);
    r.killed = true;
    status = ReapPid(pid, true);
  }
  for (auto& s : streams) s.sink->Finish();
  r.status = *status;
  r.err = r.status.Err();
  finish();
  return r;
}

// ---------------------------------------------------------------------------
// Spawn and Child.

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Child> Spawn(const SpawnOptions& opts) {
  std::set<int> seen;
  for (const auto& m : opts.fds) {
    if (m.child_fd < 3 || m.parent_fd < 0 || !seen.insert(m.child_fd).second) {
      return Error::New(fmt::format("fork/exec: invalid descriptor mapping {} -> {}",
                                    m.parent_fd, m.child_fd));
    }
  }
  auto prepared = Prepare(opts.argv, opts.dir, opts.env);
  if (!prepared.ok()) return prepared.error();
  auto devnull = OpenDevNull();
  if (!devnull.ok()) return devnull.error();
  UniqueFd out_r, out_w;
  if (!opts.stdout_fd || !opts.stderr_fd) {
    if (Error e = MakePipe(out_r, out_w)) return e;
  }
  std::vector<std::pair<int, int>> fds = {
      {0, devnull->get()},
      {1, opts.stdout_fd.value_or(out_w.get())},
      {2, opts.stderr_fd.value_or(out_w.get())},
  };
  for (const auto& m : opts.fds) fds.emplace_back(m.child_fd, m.parent_fd);
  auto pid = Spawner::Get().Run(*prepared, fds);
  if (!pid.ok()) return pid.error();
  Child c;
  c.pid_ = *pid;
  c.pidfd_.reset(PidfdOpen(*pid));
  c.out_ = std::move(out_r);
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      out_(std::move(o.out_)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Destroy();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    out_ = std::move(o.out_);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { Destroy(); }

void Child::Destroy() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    Reap(true);
  }
  pid_ = -1;
  pidfd_.reset();
  out_.reset();
  status_.reset();
}

bool Child::Reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  status_ = ReapPid(pid_, block);
  if (status_) pidfd_.reset();
  return status_.has_value();
}

Error Child::KillGroup(int sig) {
  if (pid_ <= 0 || status_) return {};
  if (kill(-pid_, sig) != 0 && errno != ESRCH) {
    return Error::New("kill: " + ErrnoText(errno));
  }
  return {};
}

std::optional<ExitStatus> Child::TryWait() {
  Reap(false);
  return status_;
}

Result<ExitStatus> Child::Wait(const Context& ctx) {
  if (pid_ <= 0) return Error::New("exec: not started");
  Wakeup wake(ctx);
  for (;;) {
    if (Reap(false)) return *status_;
    if (Error e = ctx.Err()) return e;
    std::array<pollfd, 2> pfds;
    int n = 0;
    if (pidfd_) pfds[n++] = {pidfd_.get(), POLLIN, 0};
    if (wake.fd() >= 0) pfds[n++] = {wake.fd(), POLLIN, 0};
    int timeout = -1;
    if (auto dl = ctx.Deadline()) timeout = MillisUntil(*dl);
    if (!pidfd_) {
      int slice = static_cast<int>(kReapPoll.count());
      timeout = timeout < 0 ? slice : std::min(timeout, slice);
    }
    poll(pfds.data(), static_cast<nfds_t>(n), timeout);
  }
}

}  // namespace base
