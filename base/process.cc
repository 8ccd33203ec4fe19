#include "base/process.h"

#include "base/path.h"
#include "base/text.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace base {

// ---------------------------------------------------------------------------
// Texts as Go writes them.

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
// The spawn core, one path for Run and Spawn: the worker clones a reaper
// (CLONE_VM), which vforks the child (CLONE_VM | CLONE_VFORK).

// Everything the child needs, prepared before the clone: the reaper and the
// child run on the parent's memory and make only raw system calls.
struct Prepared {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
  // Processes the child leaves behind outlive the call (RunOptions).
  bool release_descendants = false;
  // The program's descriptor, executed in place of `path` (RunOptions).
  int exec_fd = -1;
};

Result<Prepared> Prepare(const std::vector<std::string>& argv, const std::string& dir,
                         const std::optional<std::vector<std::string>>& env,
                         const std::vector<std::string>& also_withheld = {}, int exec_fd = -1) {
  if (argv.empty() || argv[0].empty()) return Error::New("exec: no command");
  Prepared p;
  p.exec_fd = exec_fd;
  if (exec_fd >= 0) {
    p.path = argv[0];  // only a name: the descriptor is the program
  } else if (argv[0].find('/') == std::string::npos) {
    auto lp = LookPath(argv[0]);
    if (!lp.ok()) return lp.error();
    p.path = *lp;
  } else {
    p.path = argv[0];
  }
  // A NUL byte would cut the text short on its way to the kernel: refused, in
  // Go's order and words.
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (env && std::any_of(env->begin(), env->end(), has_nul)) {
    return Error::New("exec: environment variable contains NUL");
  }
  if (!dir.empty()) {
    // Go checks the directory before starting, for a clearer error than the
    // child's chdir failure.
    struct stat st;
    if (has_nul(dir)) return PathError("chdir", dir, EINVAL);
    if (::stat(dir.c_str(), &st) != 0) return PathError("chdir", dir, errno);
  }
  if (has_nul(p.path) || std::any_of(argv.begin(), argv.end(), has_nul)) {
    return PathError("fork/exec", p.path, EINVAL);
  }
  p.argv = argv;
  p.dir = dir;
  if (env) {
    p.env = *env;
  } else {
    p.env = DefaultChildEnv(also_withheld);
    if (!dir.empty()) {
      std::string abs = dir;
      if (dir[0] != '/') {
        char buf[4096];
        if (::getcwd(buf, sizeof buf) != nullptr) abs = std::string(buf) + "/" + dir;
      }
      std::erase_if(p.env, [](const std::string& e) { return EnvName(e) == "PWD"; });
      p.env.push_back("PWD=" + Clean(abs));
    }
  }
  return p;
}

enum class Stage { kNone, kReaper, kPrivileges, kSetpgid, kParentGone, kChdir, kDup, kExec };

// What the child needs, prepared before the clone.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  const std::pair<int, int>* fds;  // {child fd, parent fd}
  int nfds;
  int exec_fd;  // the parent's descriptor of the program, or -1: run `path`
  int floor;  // above every child fd
  pid_t parent;  // the reaper, which sets it
  // Written on failure by the child or the reaper; read by the parent once the
  // reaper has reported.
  int err;
  Stage stage;
};

struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Code that runs in the reaper and in the child before execve. Both share the
// parent's memory and thread pointer while the parent's threads go on, so this
// code makes raw system calls (no errno, no C library interceptors) and has no
// sanitizer instrumentation or stack protector reading thread-local state.
#define OSTREL_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), no_stack_protector))

#if defined(__x86_64__)
OSTREL_CHILD_CODE __attribute__((always_inline)) inline long Sys(long n, long a = 0, long b = 0, long c = 0,
                                                                   long d = 0, long e = 0, long f = 0) {
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}
#elif defined(__aarch64__)
OSTREL_CHILD_CODE __attribute__((always_inline)) inline long Sys(long n, long a = 0, long b = 0, long c = 0,
                                                                   long d = 0, long e = 0, long f = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
}
#else
#error "raw system calls are written for x86-64 and AArch64 only"
#endif

template <typename T>
OSTREL_CHILD_CODE __attribute__((always_inline)) inline long Arg(T* p) {
  return reinterpret_cast<long>(p);
}

[[noreturn]] OSTREL_CHILD_CODE void SysExit(int code) {
  for (;;) Sys(SYS_exit, code);
}

[[noreturn]] OSTREL_CHILD_CODE void ChildFail(ChildArgs* a, Stage stage, long ret) {
  a->err = static_cast<int>(-ret);
  a->stage = stage;
  SysExit(127);
}

OSTREL_CHILD_CODE void CloseRange(unsigned lo, unsigned hi) {
  if (lo > hi || Sys(SYS_close_range, lo, hi, 0) == 0) return;
  for (unsigned fd = lo; fd <= hi && fd < 65536; ++fd) Sys(SYS_close, fd);
}

// Capabilities no child keeps, even one running as root: each is a way into
// the memory of the reaper above it (which is the worker's) or of the kernel.
constexpr int kDroppedCaps[] = {CAP_SYS_MODULE, CAP_SYS_RAWIO, CAP_SYS_PTRACE, CAP_SYS_ADMIN, CAP_PERFMON, CAP_BPF};

// No program the child runs gains privileges (setuid bits and file
// capabilities are ignored), its ambient capabilities go, and so do
// kDroppedCaps: from its bounding set where this process may change that
// (CAP_SETPCAP), and from its permitted, effective and inheritable sets. A
// process holding none of them only gets no_new_privs. A negated errno on
// failure.
OSTREL_CHILD_CODE long DropPrivileges() {
  long r = Sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (r != 0) return r;
  r = Sys(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (r != 0 && r != -EINVAL) return r;  // EINVAL: a kernel without ambient capabilities
  __user_cap_header_struct hdr;
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  hdr.pid = 0;
  __user_cap_data_struct data[2];
  r = Sys(SYS_capget, Arg(&hdr), Arg(data));
  if (r != 0) return r;
  if ((data[0].effective & (1u << CAP_SETPCAP)) != 0) {
    for (int cap : kDroppedCaps) {
      r = Sys(SYS_prctl, PR_CAPBSET_DROP, cap, 0, 0, 0);
      if (r != 0 && r != -EINVAL) return r;  // EINVAL: a capability this kernel does not know
    }
  }
  bool held = false;
  for (int cap : kDroppedCaps) {
    const __u32 bit = 1u << (cap % 32);
    __user_cap_data_struct& d = data[cap / 32];
    held = held || ((d.effective | d.permitted | d.inheritable) & bit) != 0;
    d.effective &= ~bit;
    d.permitted &= ~bit;
    d.inheritable &= ~bit;
  }
  return held ? Sys(SYS_capset, Arg(&hdr), Arg(data)) : 0;
}

// The child side, from the reaper's vfork to execve. Signal dispositions are
// already the defaults (the reaper set them) and every signal is blocked.
OSTREL_CHILD_CODE int ChildMain(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  long r = DropPrivileges();
  if (r != 0) ChildFail(a, Stage::kPrivileges, r);
  r = Sys(SYS_setpgid, 0, 0);
  if (r != 0) ChildFail(a, Stage::kSetpgid, r);
  Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (Sys(SYS_getppid) != a->parent) ChildFail(a, Stage::kParentGone, -ESRCH);
  if (a->dir != nullptr && (r = Sys(SYS_chdir, Arg(a->dir))) != 0) ChildFail(a, Stage::kChdir, r);
  // The program's descriptor, above every target, survives the sweep below
  // and closes on execve.
  int exec_fd = -1;
  if (a->exec_fd >= 0) {
    r = Sys(SYS_fcntl, a->exec_fd, F_DUPFD_CLOEXEC, a->floor);
    if (r < 0) ChildFail(a, Stage::kDup, r);
    exec_fd = static_cast<int>(r);
  }
  // Move every source above all targets first, so a target never overwrites a
  // source still needed; then place them.
  int tmp[64];
  for (int i = 0; i < a->nfds; ++i) {
    r = Sys(SYS_fcntl, a->fds[i].second, F_DUPFD_CLOEXEC, a->floor);
    if (r < 0) ChildFail(a, Stage::kDup, r);
    tmp[i] = static_cast<int>(r);
  }
  for (int i = 0; i < a->nfds; ++i) {
    r = Sys(SYS_dup3, tmp[i], a->fds[i].first, 0);
    if (r < 0) ChildFail(a, Stage::kDup, r);
  }
  for (int fd = 0; fd < a->floor; ++fd) {
    bool mapped = false;
    for (int i = 0; i < a->nfds; ++i) mapped = mapped || a->fds[i].first == fd;
    if (!mapped) Sys(SYS_close, fd);
  }
  const auto floor = static_cast<unsigned>(a->floor);
  if (exec_fd >= 0) {
    CloseRange(floor, static_cast<unsigned>(exec_fd) - 1);
    CloseRange(static_cast<unsigned>(exec_fd) + 1, ~0U);
  } else {
    CloseRange(floor, ~0U);
  }
  unsigned long empty = 0;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, Arg(&empty), 0, sizeof empty);
  if (exec_fd >= 0) {
    r = Sys(SYS_execveat, exec_fd, Arg(""), Arg(a->argv), Arg(a->envp), AT_EMPTY_PATH);
  } else {
    r = Sys(SYS_execve, Arg(a->path), Arg(a->argv), Arg(a->envp));
  }
  ChildFail(a, Stage::kExec, r);
}

// ---------------------------------------------------------------------------
// The reaper: one per child, between the worker and the child. It is a child
// subreaper, so everything the child starts stays below it however it detaches
// (setsid, double fork, its own process group); when the call ends, or the
// worker dies, it kills all of it and exits. It shares the worker's memory (no
// copy of a large address space per call) and runs on its own small stack.
//
// Channel, one SOCK_SEQPACKET pair: the reaper reports {kStarted, child pid or
// 0 on failure} once and {kExited, wait status} when the child ends; the worker
// sends one byte per signal for the child's process group, and ends the call by
// shutting its side down. End of file also comes when the worker dies.

struct ReaperRecord {
  std::int32_t kind;
  std::int32_t value;
};
constexpr std::int32_t kStarted = 1;
constexpr std::int32_t kExited = 2;

struct ReaperArgs {
  ChildArgs* child;
  int sock;         // the reaper's end of the channel
  const int* keep;  // sorted, distinct: the descriptors the reaper holds while it starts the child
  int nkeep;
  char* child_stack;  // top of the child's stack
  bool release;       // at the call's end, leave what the child started running
};

OSTREL_CHILD_CODE void Report(int sock, std::int32_t kind, std::int32_t value) {
  ReaperRecord rec{kind, value};
  Sys(SYS_sendto, sock, Arg(&rec), sizeof rec, MSG_NOSIGNAL, 0, 0);
}

// Closes every descriptor except the sorted, distinct `keep`.
OSTREL_CHILD_CODE void CloseAllBut(const int* keep, int n) {
  unsigned lo = 0;
  for (int i = 0; i < n; ++i) {
    auto k = static_cast<unsigned>(keep[i]);
    if (k > lo) CloseRange(lo, k - 1);
    lo = k + 1;
  }
  CloseRange(lo, ~0U);
}

OSTREL_CHILD_CODE void Reaped(int sock, pid_t child, bool* child_done, long pid, int st) {
  if (pid == child && !*child_done) {
    *child_done = true;
    Report(sock, kExited, st);
  }
}

// Reaps whatever has ended, without waiting. False once no process is left
// below the reaper.
OSTREL_CHILD_CODE bool ReapEnded(int sock, pid_t child, bool* child_done) {
  for (;;) {
    int st = 0;
    long pid = Sys(SYS_wait4, -1, Arg(&st), WNOHANG, 0);
    if (pid == -EINTR) continue;
    if (pid <= 0) return pid != -ECHILD;
    Reaped(sock, child, child_done, pid, st);
  }
}

// Kills the child's group and every process below the reaper, round after
// round (a killed process's children become the reaper's), until none is left,
// then exits. Gives up only on processes it may not signal.
[[noreturn]] OSTREL_CHILD_CODE void KillAllAndExit(int sock, pid_t child, bool* child_done) {
  if (!*child_done) Sys(SYS_kill, -child, SIGKILL);
  char buf[4096];
  for (;;) {
    bool killed = false;
    long fd = Sys(SYS_openat, AT_FDCWD, Arg("/proc/thread-self/children"), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      long pid = 0;  // digits may straddle two reads
      for (;;) {
        long n = Sys(SYS_read, fd, Arg(buf), sizeof buf);
        if (n == -EINTR) continue;
        if (n <= 0) break;
        for (long i = 0; i < n; ++i) {
          if (buf[i] >= '0' && buf[i] <= '9') {
            pid = pid * 10 + (buf[i] - '0');
            continue;
          }
          if (pid > 0 && Sys(SYS_kill, pid, SIGKILL) == 0) killed = true;
          pid = 0;
        }
      }
      if (pid > 0 && Sys(SYS_kill, pid, SIGKILL) == 0) killed = true;
      Sys(SYS_close, fd);
    }
    int st = 0;
    long pid = Sys(SYS_wait4, -1, Arg(&st), killed ? 0 : WNOHANG, 0);
    if (pid == -EINTR) continue;
    if (pid <= 0) break;  // none left, or none it may kill
    Reaped(sock, child, child_done, pid, st);
    (void)ReapEnded(sock, child, child_done);
  }
  SysExit(0);
}

[[noreturn]] OSTREL_CHILD_CODE void StartFailed(ChildArgs* a, int sock, Stage stage, long ret) {
  a->err = static_cast<int>(-ret);
  a->stage = stage;
  Report(sock, kStarted, 0);
  SysExit(0);
}

OSTREL_CHILD_CODE int ReaperMain(void* arg) {
  auto* ra = static_cast<ReaperArgs*>(arg);
  ChildArgs* a = ra->child;
  const int sock = ra->sock;
  const bool release = ra->release;
  // Every signal back to its default while all stay blocked; the child
  // inherits both.
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    Sys(SYS_rt_sigaction, sig, Arg(&dfl), 0, sizeof(unsigned long));
  }
  // Other calls' pipes must not stay open here.
  CloseAllBut(ra->keep, ra->nkeep);
  Sys(SYS_setpgid, 0, 0);  // out of reach of signals to the worker's group
  long r = Sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  if (r != 0) StartFailed(a, sock, Stage::kReaper, r);
  Sys(SYS_prctl, PR_SET_NAME, Arg("ostrel-reaper"));
  unsigned long chld = 1UL << (SIGCHLD - 1);
  const long sfd = Sys(SYS_signalfd4, -1, Arg(&chld), sizeof chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) StartFailed(a, sock, Stage::kReaper, sfd);
  a->parent = static_cast<pid_t>(Sys(SYS_getpid));
  // The C library's clone touches errno only on failure, while the thread that
  // owns it waits for this report.
  const pid_t child = clone(ChildMain, ra->child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, a);
  if (child < 0) StartFailed(a, sock, Stage::kReaper, -errno);
  if (a->stage != Stage::kNone) {
    int st;
    Sys(SYS_wait4, child, Arg(&st), 0, 0);
    Report(sock, kStarted, 0);
    SysExit(0);
  }
  // The child has its descriptors; holding them here would keep its pipes open.
  int keep[2] = {sock < sfd ? sock : static_cast<int>(sfd), sock < sfd ? static_cast<int>(sfd) : sock};
  CloseAllBut(keep, 2);
  Report(sock, kStarted, child);
  // From here on the parent owns `ra` and `a` again.

  bool child_done = false;
  for (;;) {
    struct pollfd p[2];
    p[0].fd = sock;
    p[0].events = POLLIN;
    p[0].revents = 0;
    p[1].fd = static_cast<int>(sfd);
    p[1].events = POLLIN;
    p[1].revents = 0;
    long n = Sys(SYS_ppoll, Arg(p), 2, 0, 0, 0);
    if (n == -EINTR) continue;
    if (n < 0) KillAllAndExit(sock, child, &child_done);
    if (p[1].revents != 0) {
      char info[512];
      while (Sys(SYS_read, sfd, Arg(info), sizeof info) > 0) {
      }
      // With the child gone and nothing below, nothing can appear any more:
      // the reaper's work is done without waiting for the worker's word.
      if (!ReapEnded(sock, child, &child_done) && child_done) SysExit(0);
    }
    if (p[0].revents != 0) {
      unsigned char cmd[64];
      long m = Sys(SYS_read, sock, Arg(cmd), sizeof cmd);
      if (m == -EINTR || m == -EAGAIN) continue;
      if (m <= 0) {  // the call has ended, or the worker
        if (release) SysExit(0);
        KillAllAndExit(sock, child, &child_done);
      }
      // Until it is reaped the child's id still names its group.
      for (long i = 0; i < m && !child_done; ++i) Sys(SYS_kill, -child, cmd[i]);
    }
  }
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One mapping: the child's stack below, the reaper's above.
constexpr std::size_t kStack = 64 * 1024;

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
// The worker's side of one reaper.

// One record from the reaper. A reaper that exited with a command still unread
// leaves ECONNRESET pending on the socket, reported once ahead of the records
// it sent before; those are still there.
ssize_t RecvRecord(int sock, ReaperRecord& rec, int flags) {
  for (;;) {
    ssize_t n = recv(sock, &rec, sizeof rec, flags);
    if (n >= 0 || (errno != EINTR && errno != ECONNRESET)) return n;
  }
}

// ---------------------------------------------------------------------------
// This process as a child subreaper: a reaper that is killed (by its child,
// say) leaves everything below it to this process instead of to init, and
// the sweep ends it. Live reapers are registered so that no sweep takes one
// (and with it its exit report).

struct LiveReapers {
  std::mutex mu;
  std::set<pid_t> pids;
};

LiveReapers& Reapers() {
  static auto* r = new LiveReapers;
  return *r;
}

// How long the end of a call waits for its reaper to exit on its own before
// killing it (a stopped reaper never would).
constexpr std::chrono::seconds kReaperGrace{1};

void BecomeSubreaper() {
  static std::once_flag once;
  std::call_once(once, [] { prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

// The children of every thread of this process.
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> out;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto text = ReadFile(std::string("/proc/self/task/") + e->d_name + "/children");
    if (!text.ok()) continue;
    for (std::string_view f : Fields(*text)) {
      pid_t pid = 0;
      for (char c : f) pid = pid * 10 + (c - '0');
      if (pid > 0) out.push_back(pid);
    }
  }
  closedir(tasks);
  return out;
}

// Kills the child `pid` when it came from below a reaper: every child the
// runner starts sets no_new_privs before it runs anything, and everything it
// starts inherits it, for good. A child this process started some other way
// (a test's server) lacks it and is left to whoever waits for it, unless this
// process holds no_new_privs itself, which makes every child look the same.
// Through a descriptor of the process, so that an id freed and reused since
// the listing is never signalled. Whether it was killed.
bool KillOrphan(pid_t pid, bool all) {
  UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return false;
  auto status = ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status.ok()) return false;
  const std::string& text = *status;
  if (text.find(fmt::format("\nPPid:\t{}\n", getpid())) == std::string::npos) return false;
  if (!all && text.find("\nNoNewPrivs:\t1\n") == std::string::npos) return false;
  return syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0) == 0;
}

// Kills and reaps every child that is not a live reaper and came from below
// one (KillOrphan), round after round (a killed process's own children come
// here in turn), until none is left. Passes over a process it may not signal.
// Holds the registry's lock.
void SweepLocked(const LiveReapers& live) {
  const bool all = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
  std::set<pid_t> spared;  // not ours to end, or may not be signalled
  for (;;) {
    std::vector<pid_t> killed;
    for (pid_t pid : OwnChildren()) {
      if (live.pids.contains(pid) || spared.contains(pid)) continue;
      if (KillOrphan(pid, all)) {
        killed.push_back(pid);
      } else {
        spared.insert(pid);
      }
    }
    if (killed.empty()) return;
    for (pid_t pid : killed) {
      int st;
      while (waitpid(pid, &st, __WALL) < 0 && errno == EINTR) {
      }
    }
  }
}

// The reaper's start report. The program runs before the reaper reports, and
// may stop it (SIGSTOP to its parent): a reaper found stopped is killed, which
// fails the start.
ssize_t AwaitStart(pid_t reaper, int sock, ReaperRecord& rec) {
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) return RecvRecord(sock, rec, 0);
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(reaper), &si, WSTOPPED | WNOHANG | WNOWAIT) == 0 && si.si_pid == reaper) {
      kill(reaper, SIGKILL);
    }
  }
}

}  // namespace

void ReapOrphans() {
  LiveReapers& live = Reapers();
  std::lock_guard lock(live.mu);
  SweepLocked(live);
}

class Reaper {
 public:
  Reaper(pid_t reaper, UniqueFd sock, void* stack, bool release)
      : reaper_(reaper), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, reaper, 0))), sock_(std::move(sock)),
        stack_(stack), release_(release) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() { Finish(); }

  // Starts the reaper and, through it, the prepared program with the given
  // descriptor map. Returns once the program runs (or failed to start), in its
  // own process group.
  static Result<std::unique_ptr<Reaper>> Start(Prepared& p, const std::vector<std::pair<int, int>>& fds) {
    std::vector<char*> argv = CStrings(p.argv);
    std::vector<char*> envp = CStrings(p.env);
    ChildArgs a{};
    a.path = p.path.c_str();
    a.argv = argv.data();
    a.envp = envp.data();
    a.dir = p.dir.empty() ? nullptr : p.dir.c_str();
    a.fds = fds.data();
    a.nfds = static_cast<int>(fds.size());
    a.exec_fd = p.exec_fd;
    a.floor = 3;
    for (auto& [c, _] : fds) a.floor = std::max(a.floor, c + 1);
    a.stage = Stage::kNone;
    if (a.nfds > 64) return Error::New("fork/exec: too many descriptors");

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return PathError("fork/exec", p.path, errno);
    UniqueFd ours(sv[0]), theirs(sv[1]);
    std::vector<int> keep = {theirs.get()};
    for (auto& [_, parent_fd] : fds) keep.push_back(parent_fd);
    if (p.exec_fd >= 0) keep.push_back(p.exec_fd);
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());

    void* stack = mmap(nullptr, 2 * kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return PathError("fork/exec", p.path, errno);
    ReaperArgs ra{&a, theirs.get(), keep.data(), static_cast<int>(keep.size()), static_cast<char*>(stack) + kStack,
                   p.release_descendants};
    // Every signal stays blocked until the report: the reaper starts with all
    // of them blocked, and nothing here can be interrupted while the reaper
    // and the child still run on this thread's state.
    sigset_t all, old;
    sigfillset(&all);
    BecomeSubreaper();
    LiveReapers& live = Reapers();
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::unique_lock lock(live.mu);
    pid_t pid = clone(ReaperMain, static_cast<char*>(stack) + 2 * kStack, CLONE_VM | SIGCHLD, &ra);
    const int clone_err = errno;
    if (pid > 0) live.pids.insert(pid);
    lock.unlock();
    theirs.reset();
    if (pid < 0) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      munmap(stack, 2 * kStack);
      return PathError("fork/exec", p.path, clone_err);
    }
    ReaperRecord rec{};
    ssize_t n = AwaitStart(pid, ours.get(), rec);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    auto r = std::make_unique<Reaper>(pid, std::move(ours), stack, p.release_descendants);
    if (n != sizeof rec || rec.kind != kStarted || rec.value <= 0) {
      r->Finish();
      return PathError("fork/exec", p.path, a.stage != Stage::kNone ? a.err : ECHILD);
    }
    r->child_ = rec.value;
    return r;
  }

  pid_t child() const { return child_; }
  // Readable once the child's status is there (or the reaper is gone).
  int fd() const { return sock_.get(); }

  // The child's exit status once it has ended; waits for it when `block`.
  std::optional<ExitStatus> Poll(bool block) {
    while (!status_ && sock_) {
      if (block) {
        pollfd p{sock_.get(), POLLIN, 0};
        poll(&p, 1, -1);
      }
      ReaperRecord rec{};
      ssize_t n = RecvRecord(sock_.get(), rec, MSG_DONTWAIT);
      if (n == sizeof rec && rec.kind == kExited) {
        status_ = DecodeWait(rec.value);
      } else if (n < 0 && errno == EAGAIN) {
        if (!block) break;
      } else if (n <= 0) {
        // The reaper was killed; the child's death signal went with it.
        status_ = ExitStatus{.exit_code = -1, .signal = SIGKILL};
      }
    }
    return status_;
  }

  // Sends sig to the child's process group unless the child has ended.
  Error Signal(int sig) {
    if (sig < 0 || sig > 64) return Error::New("kill: " + ErrnoText(EINVAL));
    if (sig == 0 || status_ || !sock_) return {};
    unsigned char b = static_cast<unsigned char>(sig);
    while (send(sock_.get(), &b, 1, MSG_NOSIGNAL) < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return {};  // the reaper, and so the child, is gone
      return Error::New("kill: " + ErrnoText(errno));
    }
    return {};
  }

  // Ends the reaper itself (SIGKILL ends a stopped one too) and the child's
  // process group, whether or not the reaper still answers. What was below the
  // reaper comes to this process and is swept when the reaper is reaped.
  void Kill() {
    if (reaper_ <= 0) return;
    // A reported exit frees the group's id for reuse; one not yet reported
    // keeps it, as the unreaped child still holds it.
    if (!Poll(false) && child_ > 0) kill(-child_, SIGKILL);
    if (!pidfd_ || syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) kill(reaper_, SIGKILL);
  }

  // Kills the child and everything it started, and waits until they and the
  // reaper are gone: the reaper does it, or, when it has not exited within
  // kReaperGrace, Kill and the sweep do. Idempotent.
  void Finish() {
    if (reaper_ <= 0) return;
    LiveReapers& live = Reapers();
    // What a releasing reaper leaves must pass this process by, on to init: it
    // stops being a subreaper until that reaper is gone.
    std::unique_lock release_lock(live.mu, std::defer_lock);
    if (release_) {
      release_lock.lock();
      prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    // Never blocks, and reaches the reaper whoever else briefly holds a copy of
    // this descriptor (a reaper starting on another thread).
    shutdown(sock_.get(), SHUT_WR);
    if (pidfd_) {
      // Also when someone else reaps it (SIGCHLD ignored): its stack must not
      // go while it runs.
      const auto until = Clock::now() + kReaperGrace;
      bool killed = false;
      for (;;) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        int pr = poll(&p, 1, killed ? -1 : MillisUntil(until));
        if (pr > 0) break;
        if (pr == 0 && !killed) {
          Kill();
          killed = true;
        }
      }
    }
    int st = 0;
    pid_t got;
    while ((got = waitpid(reaper_, &st, 0)) < 0 && errno == EINTR) {
    }
    munmap(stack_, 2 * kStack);
    if (release_) {
      prctl(PR_SET_CHILD_SUBREAPER, 1);
      release_lock.unlock();
    }
    {
      std::lock_guard lock(live.mu);
      live.pids.erase(reaper_);
      // A reaper that exits on its own has ended (or released) everything below
      // it; one that was killed left it here.
      if (!(got == reaper_ && WIFEXITED(st) && WEXITSTATUS(st) == 0)) SweepLocked(live);
    }
    reaper_ = -1;
    pidfd_.reset();
    sock_.reset();
  }

 private:
  pid_t reaper_;
  UniqueFd pidfd_;
  UniqueFd sock_;
  void* stack_;
  bool release_;
  pid_t child_ = -1;
  std::optional<ExitStatus> status_;
};


Result<std::string> LookPath(std::string_view file) {
  auto check = [](const std::string& path) -> Error {
    struct stat st;
    if (path.find('\0') != std::string::npos) return PathError("stat", path, EINVAL);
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
  auto prepared = Prepare(opts.argv, opts.dir, opts.env, ctx.WithheldEnv(), opts.exec_fd);
  if (!prepared.ok()) {
    r.err = prepared.error();
    finish();
    return r;
  }
  prepared->release_descendants = opts.release_descendants;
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
  auto started = Reaper::Start(*prepared, fds);
  out_w.reset();
  err_w.reset();
  devnull->reset();
  if (!started.ok()) {
    r.err = started.error();
    finish();
    return r;
  }
  Reaper& reaper = **started;
  r.started = true;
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
    if (!status) {
      idx_pid = n;
      pfds[n++] = {reaper.fd(), POLLIN, 0};
    }
    if (!r.killed && wake.fd() >= 0) pfds[n++] = {wake.fd(), POLLIN, 0};
    int timeout = -1;
    auto bound = [&timeout](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
    if (!r.killed) {
      if (auto dl = ctx.Deadline()) bound(MillisUntil(*dl));
    }
    if (grace_until) bound(MillisUntil(*grace_until));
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
      reaper.Kill();
      r.killed = true;
      r.ctx_err = ctx.Err();
    }
    if (!status && pfds[idx_pid].revents != 0) {
      status = reaper.Poll(false);
      if (status) grace_until = Clock::now() + kPipeGrace;
    }
  }
  if (!status) {
    reaper.Kill();
    r.killed = true;
    status = reaper.Poll(true);
  }
  // The call ends here for everything the child started.
  reaper.Finish();
  for (auto& s : streams) s.sink->Finish();
  r.status = *status;
  r.err = r.status.Err();
  finish();
  return r;
}

// ---------------------------------------------------------------------------
// Spawn and Child.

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
  auto reaper = Reaper::Start(*prepared, fds);
  if (!reaper.ok()) return reaper.error();
  Child c;
  c.pid_ = (*reaper)->child();
  c.reaper_ = std::move(*reaper);
  c.out_ = std::move(out_r);
  return c;
}

Child::Child() = default;

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), reaper_(std::move(o.reaper_)), out_(std::move(o.out_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Destroy();
    pid_ = std::exchange(o.pid_, -1);
    reaper_ = std::move(o.reaper_);
    out_ = std::move(o.out_);
  }
  return *this;
}

Child::~Child() { Destroy(); }

void Child::Destroy() {
  reaper_.reset();  // kills what is left and waits for it
  pid_ = -1;
  out_.reset();
}

Error Child::KillGroup(int sig) {
  if (!reaper_) return {};
  return reaper_->Signal(sig);
}

std::optional<ExitStatus> Child::TryWait() {
  if (!reaper_) return std::nullopt;
  return reaper_->Poll(false);
}

Result<ExitStatus> Child::Wait(const Context& ctx) {
  if (!reaper_) return Error::New("exec: not started");
  Wakeup wake(ctx);
  for (;;) {
    if (auto st = reaper_->Poll(false)) return *st;
    if (Error e = ctx.Err()) return e;
    std::array<pollfd, 2> pfds;
    int n = 0;
    pfds[n++] = {reaper_->fd(), POLLIN, 0};
    if (wake.fd() >= 0) pfds[n++] = {wake.fd(), POLLIN, 0};
    int timeout = -1;
    if (auto dl = ctx.Deadline()) timeout = MillisUntil(*dl);
    poll(pfds.data(), static_cast<nfds_t>(n), timeout);
  }
}

}  // namespace base
