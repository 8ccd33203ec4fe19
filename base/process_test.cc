#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/testsupport/temp.h"
#include "base/text.h"

namespace base {
namespace {

std::map<std::string, std::string> ReadGolden() {
  std::map<std::string, std::string> out;
  std::ifstream in("base/testdata/process_golden.tsv");
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

RunOptions Argv(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  return o;
}

RunOptions Sh(std::string script) { return Argv({"sh", "-c", std::move(script)}); }

SpawnOptions SpawnArgv(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  return o;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (bounded, on the kernel's exit notification) until pid has ended.
bool Ends(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, 10000);
  close(fd);
  return n == 1;
}

// Whether pid no longer exists at all (not even as a zombie awaiting its reaper).
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The parent pid of pid as /proc shows it; 0 once it is gone.
pid_t ParentOf(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("\nPPid:\t");
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 7);
}

// Whether done() holds within 10 s.
template <typename F>
bool Eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A script that starts `sleep 100` in a session of its own (out of reach of the
// process-group kill), prints its pid and then runs `rest`. The command
// substitution returns once the sleeper has let go of its output.
std::string Escapes(const std::string& rest) {
  return "pid=$(setsid sh -c 'echo $$; exec sleep 100 >/dev/null 2>&1' &); echo $pid; " + rest;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "process-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(ProcessTest, SignalNamesMatchGo) {
  auto golden = ReadGolden();
  for (int sig = 1; sig <= 34; ++sig) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(SignalName(sig), golden["signal/" + std::to_string(sig)]);
  }
}

TEST(ProcessTest, OutcomeTextsMatchGo) {
  auto golden = ReadGolden();
  struct Case {
    std::string key;
    std::string dir;
    std::vector<std::string> argv;
    int exit_code;
    int signal;
    bool started;
  };
  const std::vector<Case> cases = {
      {"exit3", "", {"sh", "-c", "exit 3"}, 3, 0, true},
      {"exit255", "", {"sh", "-c", "exit 255"}, 255, 0, true},
      {"kill9", "", {"sh", "-c", "kill -9 $$"}, -1, SIGKILL, true},
      {"term", "", {"sh", "-c", "kill -TERM $$"}, -1, SIGTERM, true},
      {"segv", "", {"sh", "-c", "ulimit -c 0; kill -SEGV $$"}, -1, SIGSEGV, true},
      {"notfound", "", {"ostrel-no-such-program"}, -1, 0, false},
      {"slash-notfound", "", {"/nonexistent/prog"}, -1, 0, false},
      {"noexec", "", {"/etc/passwd"}, -1, 0, false},
      {"chdir", "/nonexistent-dir", {"true"}, -1, 0, false},
      {"chdir-notdir", "/etc/passwd", {"/bin/true"}, -1, 0, false},
      {"nocommand", "", {""}, -1, 0, false},
      {"nul-arg", "", {"/bin/echo", std::string("a\0b", 3)}, -1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    RunOptions o;
    o.argv = c.argv;
    o.dir = c.dir;
    RunResult r = base::Run(Context::Background(), o);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), golden[c.key]);
    EXPECT_EQ(r.started, c.started);
    EXPECT_FALSE(r.ctx_err);
    if (c.started) {
      EXPECT_EQ(r.status.exit_code, c.exit_code);
      EXPECT_EQ(r.status.signal, c.signal);
      const ExitError* ee = As<ExitError>(r.err);
      ASSERT_NE(ee, nullptr);
      EXPECT_EQ(ee->status.exit_code, c.exit_code);
    }
  }
  RunResult nf = base::Run(Context::Background(), Argv({"ostrel-no-such-program"}));
  EXPECT_TRUE(Is(nf.err, ErrNotFound));

  // A NUL byte cannot reach the kernel: as Go, the run is refused rather than
  // started with the text cut there.
  RunOptions nul_dir = Argv({"/bin/true"});
  nul_dir.dir = std::string("/tmp\0/x", 7);
  EXPECT_EQ(base::Run(Context::Background(), nul_dir).err.message(), "chdir " + nul_dir.dir + ": invalid argument");
  RunOptions nul_env = Argv({"/bin/true"});
  nul_env.env = std::vector<std::string>{std::string("A=1\0B=2", 7)};
  EXPECT_EQ(base::Run(Context::Background(), nul_env).err.message(), "exec: environment variable contains NUL");
}

TEST(ProcessTest, SuccessAndDirectory) {
  RunOptions o = BashCommand("pwd");
  o.dir = "/tmp";
  RunResult r = base::Run(Context::Background(), o);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status.exit_code, 0);
  EXPECT_EQ(r.out.data, "/tmp\n");
  EXPECT_FALSE(r.killed);
  EXPECT_FALSE(r.pipes_abandoned);

  // With the default environment the child's PWD names its directory, once,
  // absolute and cleaned (Go's filepath.Abs).
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::vector<std::pair<std::string, std::string>> dirs = {
      {"/tmp", "PWD=/tmp"}, {"/tmp/./", "PWD=/tmp"}, {"//tmp//", "PWD=/tmp"}, {"base/../base/", "PWD=" + Clean(std::string(cwd) + "/base")}};
  for (const auto& [dir, want] : dirs) {
    SCOPED_TRACE(dir);
    RunOptions env = Argv({"env"});
    env.dir = dir;
    RunResult e = base::Run(Context::Background(), env);
    ASSERT_FALSE(e.err);
    std::vector<std::string> pwd;
    std::istringstream lines(e.out.data);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("PWD=", 0) == 0) pwd.push_back(line);
    }
    EXPECT_EQ(pwd, std::vector<std::string>{want});
  }
}

TEST(ProcessTest, OutputStreams) {
  RunOptions merged = Sh("echo a; echo b >&2; echo c");
  merged.merge_output = true;
  std::string seen;
  merged.on_output = [&](int stream, std::string_view chunk) {
    EXPECT_EQ(stream, 1);
    seen += chunk;
  };
  RunResult m = base::Run(Context::Background(), merged);
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.out.data, "a\nb\nc\n");
  EXPECT_EQ(m.out.total, 6u);
  EXPECT_EQ(m.err_out.total, 0u);
  EXPECT_EQ(seen, "a\nb\nc\n");

  RunResult s = base::Run(Context::Background(), Sh("echo a; echo b >&2; echo c"));
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.out.data, "a\nc\n");
  EXPECT_EQ(s.err_out.data, "b\n");
}

TEST(ProcessTest, CapsAndSpill) {
  TempDir tmp;
  // seq 1 1000: 3893 bytes.
  std::string full;
  for (int i = 1; i <= 1000; ++i) full += std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::size_t cap;
    bool keep_tail;
    bool spill;
  };
  const std::vector<Case> cases = {
      {"head-drop", 10, false, false},  {"tail-drop", 10, true, false},
      {"head-spill", 100, false, true}, {"tail-spill", 100, true, true},
      {"fits", 10000, false, true},     {"zero", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.argv = {"seq", "1", "1000"};
    o.stdout_opts.cap = c.cap;
    o.stdout_opts.keep_tail = c.keep_tail;
    if (c.spill) o.stdout_opts.spill_path = tmp / c.name;
    RunResult r = base::Run(Context::Background(), o);
    ASSERT_FALSE(r.err);
    const bool over = full.size() > c.cap;
    std::size_t kept = std::min(c.cap, full.size());
    EXPECT_EQ(r.out.data, c.keep_tail ? full.substr(full.size() - kept) : full.substr(0, kept));
    EXPECT_EQ(r.out.total, full.size());
    EXPECT_EQ(r.out.truncated, over);
    EXPECT_EQ(r.out.spilled, c.spill && over);
    EXPECT_FALSE(r.out.spill_err);
    if (c.spill) {
      EXPECT_EQ(std::filesystem::exists(tmp / c.name), over);
      if (over) {
        EXPECT_EQ(ReadFile(tmp / c.name), full);
      }
    }
  }
}

TEST(ProcessTest, SpillFailureIsReported) {
  RunOptions o;
  o.argv = {"seq", "1", "100"};
  o.stdout_opts.cap = 5;
  o.stdout_opts.spill_path = "/nonexistent-dir/out.log";
  RunResult r = base::Run(Context::Background(), o);
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(r.out.spilled);
  EXPECT_EQ(r.out.spill_err.message(), "open /nonexistent-dir/out.log: no such file or directory");
  EXPECT_EQ(r.out.data, "1\n2\n3");
}

TEST(ProcessTest, GiganticOutputStaysWithinCap) {
  RunOptions o = Sh("yes | head -c 200000000");
  o.stdout_opts.cap = 4096;
  RunResult r = base::Run(Context::Background(), o);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.out.data.size(), 4096u);
  EXPECT_LE(r.out.data.capacity(), 2 * 4096u);
  EXPECT_EQ(r.out.total, 200000000u);
  EXPECT_TRUE(r.out.truncated);
}

TEST(ProcessTest, BackgroundProcessesEndWithTheCall) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  // Holds the pipes: read for kPipeGrace after bash has gone, then killed.
  RunResult r = base::Run(ctx, BashCommand("sleep 100 & echo $!"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(r.ctx_err);
  EXPECT_FALSE(r.killed);
  EXPECT_TRUE(r.pipes_abandoned);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(Gone(std::stoi(r.out.data))) << "a background process outlived its run";

  // Detached into a session of its own; the child ends on its own.
  RunResult detached = base::Run(ctx, BashCommand(Escapes("exit 3")));
  EXPECT_EQ(detached.err.message(), "exit status 3");
  EXPECT_FALSE(detached.pipes_abandoned);
  ASSERT_FALSE(detached.out.data.empty());
  EXPECT_TRUE(Gone(std::stoi(detached.out.data))) << "a process in its own session outlived its run";
}

// Names a context withholds reach none of the children started under it or
// under its descendants, and every other child still gets them.
TEST(ProcessTest, ContextWithheldNamesReachOnlyOtherChildren) {
  ASSERT_EQ(setenv("OSTREL_PROCESS_RUN_KEY", "k", 1), 0);
  const std::string echo = "echo \"${OSTREL_PROCESS_RUN_KEY-unset}\"";
  Context held = WithWithheldEnv(Context::Background(), {"OSTREL_PROCESS_RUN_KEY"});
  auto [child, cancel] = WithTimeout(held, std::chrono::seconds(60));
  EXPECT_EQ(base::Run(held, BashCommand(echo)).out.data, "unset\n");
  EXPECT_EQ(base::Run(child, BashCommand(echo)).out.data, "unset\n");
  EXPECT_EQ(base::Run(Context::Background(), BashCommand(echo)).out.data, "k\n");
  EXPECT_FALSE(IsWithheld("OSTREL_PROCESS_RUN_KEY"));
  // An explicit environment is the caller's choice.
  RunOptions own = BashCommand(echo);
  own.env = std::vector<std::string>{"OSTREL_PROCESS_RUN_KEY=given"};
  EXPECT_EQ(base::Run(held, own).out.data, "given\n");
  unsetenv("OSTREL_PROCESS_RUN_KEY");
}

// A desktop opener's run releases what it started (the browser) when it ends.
TEST(ProcessTest, ReleasedDescendantsOutliveTheCall) {
  RunOptions opener = BashCommand(Escapes("exit 0"));
  opener.release_descendants = true;
  RunResult r = base::Run(Context::Background(), opener);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_FALSE(r.out.data.empty());
  pid_t browser = std::stoi(r.out.data);
  EXPECT_FALSE(Gone(browser)) << "the opener's browser was killed with the call";
  kill(browser, SIGKILL);
  EXPECT_TRUE(Ends(browser));
}

// The worker dies in the middle of a call: the child and what it detached end
// with it. The "worker" is a fork of this (single-threaded) test process.
TEST(ProcessTest, ProcessesEndWithTheWorker) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t worker = fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    RunOptions o = BashCommand(Escapes("echo $$; exec sleep 100"));
    o.on_output = [&](int, std::string_view chunk) {
      [[maybe_unused]] ssize_t n = write(report[1], chunk.data(), chunk.size());
    };
    base::Run(Context::Background(), o);
    _exit(1);
  }
  close(report[1]);
  std::string pids;
  char buf[64];
  ssize_t n;
  while (std::count(pids.begin(), pids.end(), '\n') < 2 && (n = read(report[0], buf, sizeof buf)) > 0) {
    pids.append(buf, static_cast<std::size_t>(n));
  }
  close(report[0]);
  kill(worker, SIGKILL);
  waitpid(worker, nullptr, 0);
  std::istringstream in(pids);
  pid_t detached = 0, child = 0;
  in >> detached >> child;
  ASSERT_GT(detached, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(Ends(child));
  EXPECT_TRUE(Ends(detached)) << "a detached process outlived the worker";
}

// The first line a helper writes: the pid that Escapes prints.
pid_t FirstLinePid(Child& c) {
  std::string line;
  char ch;
  while (read(c.output(), &ch, 1) == 1 && ch != '\n') line += ch;
  return line.empty() ? 0 : std::stoi(line);
}

// A child that kills its reaper (kill -9 $PPID) leaves what it started to this
// process, which ends it: when the call ends, and whenever orphans are looked
// for while the call goes on (a helper's).
TEST(ProcessTest, ProcessesOfAKilledReaperEnd) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  RunResult r = base::Run(ctx, BashCommand(Escapes("kill -9 $PPID; sleep 100")));
  EXPECT_EQ(r.err.message(), "signal: killed");
  EXPECT_FALSE(r.ctx_err);
  ASSERT_FALSE(r.out.data.empty());
  EXPECT_TRUE(Gone(std::stoi(r.out.data))) << "a detached process outlived its killed reaper";

  auto helper = Spawn(SpawnArgv({"bash", "-c", Escapes("kill -9 $PPID; sleep 100")}));
  ASSERT_TRUE(helper.ok()) << helper.error().message();
  const pid_t detached = FirstLinePid(*helper);
  ASSERT_GT(detached, 0);
  auto st = helper->Wait(ctx);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Err().message(), "signal: killed");
  // The reaper's socket closes before the kernel hands what it held to this
  // process (SIGCHLD then starts the sweep in the worker): look once both are
  // here.
  for (pid_t pid : {detached, helper->pid()}) {
    EXPECT_TRUE(Eventually([&] { return ParentOf(pid) == getpid(); })) << pid << " never came to this process";
  }
  ReapOrphans();
  EXPECT_TRUE(Gone(detached)) << "an orphan outlived the sweep";
  EXPECT_TRUE(Gone(helper->pid()));
}

// A child that stops its reaper (kill -STOP $PPID) cannot hold the call past
// its time-out, nor a helper's end; what it started still ends.
TEST(ProcessTest, AStoppedReaperDoesNotHoldTheCall) {
  RunOptions o = BashCommand(Escapes("kill -STOP $PPID; exit 0"));
  o.timeout = std::chrono::milliseconds(300);
  RunResult r = base::Run(Context::Background(), o);
  EXPECT_TRUE(Is(r.ctx_err, ErrDeadlineExceeded)) << r.ctx_err.message();
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.err.message(), "signal: killed");
  ASSERT_FALSE(r.out.data.empty());
  EXPECT_TRUE(Gone(std::stoi(r.out.data)));

  auto helper = Spawn(SpawnArgv({"bash", "-c", Escapes("kill -STOP $PPID; sleep 100")}));
  ASSERT_TRUE(helper.ok()) << helper.error().message();
  const pid_t detached = FirstLinePid(*helper);
  ASSERT_GT(detached, 0);
  const pid_t pid = helper->pid();
  *helper = Child();
  EXPECT_TRUE(Gone(detached));
  EXPECT_TRUE(Gone(pid));
}

// The fields of a /proc/<pid>/status text, by name.
std::map<std::string, std::string> StatusFields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon != std::string::npos) out[line.substr(0, colon)] = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return out;
}

// Every child runs with no_new_privs and without the capabilities that reach
// the worker's memory or the kernel's, whoever the worker is. Under root: the
// child cannot open its reaper's memory (the worker's, not dumpable), and a
// setuid program gives it nothing.
TEST(ProcessTest, ChildrenHoldNoWayIntoTheWorker) {
  constexpr std::uint64_t kDropped = (1ull << 16) | (1ull << 17) | (1ull << 19) | (1ull << 21) | (1ull << 38) |
                                     (1ull << 39);
  auto ours = StatusFields(base::Run(Context::Background(), Argv({"cat", "/proc/self/status"})).out.data);
  auto self = StatusFields(ReadFile("/proc/self/status"));
  const auto bits = [](const std::string& hex) { return std::stoull(hex, nullptr, 16); };
  EXPECT_EQ(ours["NoNewPrivs"], "1");
  EXPECT_EQ(bits(ours["CapAmb"]), 0u);
  for (const char* set : {"CapInh", "CapPrm", "CapEff"}) {
    SCOPED_TRACE(set);
    EXPECT_EQ(bits(ours[set]) & kDropped, 0u);
    // Nothing else is taken.
    EXPECT_EQ(bits(ours[set]), bits(self[set]) & ~kDropped);
  }
  const bool setpcap = (bits(self["CapEff"]) & (1ull << 8)) != 0;
  EXPECT_EQ(bits(ours["CapBnd"]), setpcap ? bits(self["CapBnd"]) & ~kDropped : bits(self["CapBnd"]));

  if (geteuid() != 0) GTEST_SKIP() << "the rest needs root";
  prctl(PR_SET_DUMPABLE, 0);
  RunResult mem = base::Run(Context::Background(), BashCommand("exec 3</proc/$PPID/mem && echo opened"));
  prctl(PR_SET_DUMPABLE, 1);
  EXPECT_EQ(mem.out.data, "");
  EXPECT_NE(mem.err_out.data.find("Permission denied"), std::string::npos) << mem.err_out.data;

  TempDir dir;
  const std::string id = dir / "id";
  ASSERT_FALSE(base::Run(Context::Background(), Argv({"cp", "/usr/bin/id", id})).err);
  ASSERT_EQ(chown(id.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(id.c_str(), 04755), 0);
  RunResult setuid = base::Run(Context::Background(), Argv({id, "-u"}));
  EXPECT_EQ(setuid.out.data, "0\n") << "the setuid bit took effect";
}

// The sweep after a killed reaper takes what was below that reaper, and
// leaves alone a child this process started some other way (a test's server):
// it keeps running, and its exit status stays for whoever waits for it.
TEST(ProcessTest, TheSweepLeavesOtherChildrenAlone) {
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) GTEST_SKIP() << "every child holds no_new_privs here";
  auto other = testsupport::ChildProcess::Spawn({"sleep", "100"});
  ASSERT_TRUE(other.ok()) << other.error().message();
  RunOptions o = BashCommand(Escapes("sleep 100"));
  o.timeout = std::chrono::milliseconds(300);  // kills the reaper
  RunResult r = base::Run(Context::Background(), o);
  EXPECT_TRUE(r.killed);
  ASSERT_FALSE(r.out.data.empty());
  EXPECT_TRUE(Gone(std::stoi(r.out.data))) << "a detached process outlived its killed reaper";
  ReapOrphans();
  EXPECT_FALSE(other->Wait(std::chrono::milliseconds(0)).has_value()) << "the sweep took a child it did not start";
  other->Signal(SIGKILL);
  std::optional<int> st = other->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(st.has_value()) << "the child's exit status was taken";
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
}

TEST(ProcessTest, CancelFromAnotherThreadKillsGroup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> started;
  std::string out;
  bool announced = false;
  RunOptions o = BashCommand(Escapes("sleep 100 & echo $!; wait"));
  o.on_output = [&](int, std::string_view chunk) {
    out += chunk;
    if (!announced && std::count(out.begin(), out.end(), '\n') == 2) {
      announced = true;
      started.set_value();
    }
  };
  std::jthread canceller([f = started.get_future(), c = cancel]() mutable {
    f.wait();
    c();
  });
  RunResult r = base::Run(ctx, o);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.killed);
  EXPECT_TRUE(Is(r.ctx_err, ErrCanceled));
  EXPECT_EQ(r.err.message(), "signal: killed");
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.status.exit_code, -1);
  std::istringstream in(out);
  pid_t detached = 0, grandchild = 0;
  in >> detached >> grandchild;
  EXPECT_TRUE(Gone(grandchild));
  EXPECT_TRUE(Gone(detached)) << "a process in its own session outlived the killed run";
}

TEST(ProcessTest, TimeoutAndEndedContext) {
  RunOptions o = Sh("sleep 100");
  o.timeout = std::chrono::milliseconds(50);
  RunResult r = base::Run(Context::Background(), o);
  EXPECT_TRUE(r.killed);
  EXPECT_TRUE(Is(r.ctx_err, ErrDeadlineExceeded));
  EXPECT_EQ(r.err.message(), "signal: killed");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  RunResult pre = base::Run(ctx, Sh("true"));
  EXPECT_FALSE(pre.started);
  EXPECT_TRUE(Is(pre.err, ErrCanceled));
  EXPECT_TRUE(Is(pre.ctx_err, ErrCanceled));
}

TEST(ProcessTest, ChildSignalStateIsClean) {
  // The parent blocks SIGTERM and ignores SIGPIPE; the child must see neither.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ign {}, old_pipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);

  RunResult r = base::Run(Context::Background(), Sh("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  RunResult pipefail = base::Run(Context::Background(), BashCommand("set -o pipefail; yes | head -c 1 >/dev/null"));

  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.out.data, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(pipefail.err.message(), "exit status 141");  // yes died of SIGPIPE
}

TEST(ProcessTest, OnlyMappedDescriptorsReachTheChild) {
  int leaky = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  RunResult r = base::Run(Context::Background(),
                    Sh("test -e /dev/fd/" + std::to_string(leaky) + " && echo leaked || echo closed"));
  close(leaky);
  EXPECT_EQ(r.out.data, "closed\n");
}

TEST(ProcessTest, SpawnWithMappedDescriptors) {
  struct Case {
    std::string name;
    int in_fd, out_fd;  // numbers the parent holds before mapping (-1: as pipe2 gives)
    int child_in, child_out;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"plain", -1, -1, 3, 4, {"sh", "-c", "cat <&3 >&4"}},
      // The child's numbers are the parent's numbers swapped.
      {"swapped", 201, 200, 200, 201, {"bash", "-c", "cat <&200 >&201"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    auto place = [](int& fd, int want) {
      if (want < 0) return;
      ASSERT_EQ(dup3(fd, want, O_CLOEXEC), want);
      close(fd);
      fd = want;
    };
    place(to_child[0], c.in_fd);
    place(from_child[1], c.out_fd);
    SpawnOptions o;
    o.argv = c.argv;
    o.fds = {{c.child_in, to_child[0]}, {c.child_out, from_child[1]}};
    auto child = Spawn(o);
    close(to_child[0]);
    close(from_child[1]);
    ASSERT_TRUE(child.ok()) << child.error().message();
    ASSERT_EQ(write(to_child[1], "hello", 5), 5);
    close(to_child[1]);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(from_child[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(from_child[0]);
    EXPECT_EQ(got, "hello");
    auto st = child->Wait(Context::Background());
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->success());
    EXPECT_TRUE(child->TryWait().has_value());
  }
}

TEST(ProcessTest, SpawnErrors) {
  auto nf = Spawn(SpawnArgv({"ostrel-no-such-program"}));
  ASSERT_FALSE(nf.ok());
  EXPECT_TRUE(Is(nf.error(), ErrNotFound));
  SpawnOptions bad_map = SpawnArgv({"true"});
  bad_map.fds = {{1, 0}};
  auto bad = Spawn(bad_map);
  EXPECT_FALSE(bad.ok());
}

TEST(ProcessTest, ChildWaitKillAndDestructor) {
  auto child = Spawn(SpawnArgv({"bash", "-c", Escapes("sleep 100 & echo $!; wait")}));
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::string lines;
  char ch;
  while (std::count(lines.begin(), lines.end(), '\n') < 2 && read(child->output(), &ch, 1) == 1) lines += ch;
  std::istringstream in(lines);
  pid_t detached = 0, grandchild = 0;
  in >> detached >> grandchild;
  ASSERT_GT(detached, 0);
  ASSERT_GT(grandchild, 0);
  const pid_t pid = child->pid();

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  auto waited = child->Wait(ctx);
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded));
  EXPECT_FALSE(child->TryWait().has_value());

  { Child gone = std::move(*child); }  // the destructor kills everything the child started
  EXPECT_TRUE(Gone(grandchild));
  EXPECT_TRUE(Gone(detached));
  EXPECT_TRUE(Gone(pid));

  auto term = Spawn(SpawnArgv({"sleep", "100"}));
  ASSERT_TRUE(term.ok());
  EXPECT_FALSE(term->KillGroup(SIGTERM));
  auto st = term->Wait(Context::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "signal: terminated");
  EXPECT_EQ(st->Err().message(), "signal: terminated");
  EXPECT_EQ(term->Wait(Context::Background())->String(), "signal: terminated");
  EXPECT_FALSE(term->KillGroup(SIGKILL)) << "an ended child is not signalled";
  EXPECT_EQ(term->KillGroup(65).message(), "kill: invalid argument");

  // A child that ended on its own leaves a detached process; it lives as long
  // as the Child does.
  auto ended = Spawn(SpawnArgv({"bash", "-c", Escapes("exit 0")}));
  ASSERT_TRUE(ended.ok());
  std::string line;
  while (read(ended->output(), &ch, 1) == 1 && ch != '\n') line += ch;
  ASSERT_TRUE(ended->Wait(Context::Background()).ok());
  EXPECT_FALSE(Gone(std::stoi(line)));
  *ended = Child();
  EXPECT_TRUE(Gone(std::stoi(line)));
}

TEST(ProcessTest, LookPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(LookPath("/bin/sh").value(), "/bin/sh");
  EXPECT_EQ(LookPath("/etc/passwd").error().message(), "exec: \"/etc/passwd\": permission denied");
  EXPECT_EQ(LookPath("no\"such").error().message(),
            "exec: \"no\\\"such\": executable file not found in $PATH");
  // No prefix of a name is found in its place.
  EXPECT_EQ(LookPath(std::string("sh\0x", 4)).error().message(),
            "exec: \"sh\\x00x\": executable file not found in $PATH");
}

}  // namespace
}  // namespace base
