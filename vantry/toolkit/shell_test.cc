/*
 * Runs the shell tool against real bash processes in a temporary directory and checks the exact
 * text, kind and size of its results. ShellArgs builds the JSON arguments, SavedPath takes the
 * log's path back out of a truncated result, and Gone waits for a killed process to end. The tests
 * cover the output forms, time limits, leftover processes, the child's environment, the saving of
 * long output and the streaming to a bridge. They depend on Linux features such as pidfds and on
 * tools such as setsid and seq.
 */
#include <cerrno>
#include <sys/syscall.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/process.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"
#include "vantry/toolkit/toolkit_test_util.h"

namespace vantry::toolkit {
namespace {

using testing::Call;
using testing::ReadFile;

// Marshalling the command escapes its quotes and backslashes, so any shell text can be passed. A
// timeout of 0 is left out of the JSON, which makes the tool use its default: ("true", 5) gives
// {"command":"true","timeout":5}.
std::string ShellArgs(const std::string& command, int64_t timeout = 0) {
  base::Result<std::string> cmd = base::json::Marshal(command);
  return "{\"command\":" + *cmd + (timeout ? ",\"timeout\":" + std::to_string(timeout) : "") + "}";
}

// The saved file a truncated result names; removed by the caller.
std::string SavedPath(const std::string& content) {
  const std::string mark = "\n[full output saved to: ";
  // Searches from the end, because the command's own output could contain the same words.
  size_t i = content.rfind(mark);
  if (i == std::string::npos || !content.ends_with("]")) return {};
  // The final 1 drops the closing bracket.
  return content.substr(i + mark.size(), content.size() - i - mark.size() - 1);
}

// Whether a process has ended (a zombie awaiting its reaper counts as ended).
// True once pid has ended. A killed group's members end asynchronously, so
// this waits (boundedly) for the kernel to report the exit through a pidfd.
bool Gone(int pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process has already been reaped; any other failure says nothing about it and
  // counts as not gone.
  if (fd < 0) return errno == ESRCH;
  // A pidfd becomes readable when its process exits, even before the parent has reaped it.
  pollfd p{.fd = fd, .events = POLLIN};
  int ready = ::poll(&p, 1, 10000);
  ::close(fd);
  // After ten seconds without an exit poll returns 0, so the answer is false.
  return ready == 1;
}

class ShellTest : public ::testing::Test {
 protected:
  // Must stay declared before shell_, whose initializer uses the directory's path.
  base::testsupport::TempDir tmp_;
  Tool shell_ = NewShellTool(tmp_.path(), NewMutationQueue());
};

// Each row gives a command, the full text expected and the error kind. A shell killed by a signal
// has no exit code of its own and shows -1. The padded "pwd" proves trimming, and the blank
// command is refused with an empty kind.
TEST_F(ShellTest, OutputForms) {
  struct Case {
    std::string command, content, kind;
  } cases[] = {
      {"true", "(no output)", ""},
      {"echo a; echo b >&2", "a\n\n[stderr]\nb\n", ""},
      {"echo only >&2", "[stderr]\nonly\n", ""},
      {"echo out; exit 3", "[exit code: 3]\nout\n", "command_exit"},
      {"kill -9 $$", "[exit code: -1]\n(no output)", "command_exit"},
      {"  pwd  ", tmp_.path() + "\n", ""},
      {"   ", "command is required", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Result r = Call(shell_, ShellArgs(c.command));
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.error_kind, c.kind);
  }
  // A missing directory is reported before anything runs, and the null queue shows that the tool
  // works without one.
  EXPECT_EQ(Call(NewShellTool(tmp_.path() + "/nope", nullptr), ShellArgs("touch x")).content,
            "invalid cwd \"" + tmp_.path() + "/nope\"");
  EXPECT_EQ(Call(shell_, "{\"command\":1}").content,
            "invalid parameters: json: cannot unmarshal number into Go struct field ShellParams.command of type "
            "string");
}

// Values below 1 fall back to 120 seconds and values above 600 are cut to 600; INT64_MAX checks
// that the cut happens without overflow.
TEST(ShellTimeoutTest, Bounds) {
  std::pair<int64_t, int64_t> cases[] = {{0, 120}, {-5, 120}, {1, 1}, {600, 600}, {700, 600},
                                         {INT64_MAX, 600}};
  for (auto [in, want] : cases) EXPECT_EQ(shellTimeout(in).count(), want) << in;
}

TEST_F(ShellTest, TimeoutKillsTheGroupAndReturnsDespiteHeldPipes) {
  // The background sleeper keeps both pipes open after bash has gone. The
  // time-out leaves bash ample room to start on a loaded machine.
  Result r = Call(shell_, ShellArgs("echo before; sleep 60 & echo $! > bg.pid; sleep 60", 5));
  // What the command printed before it was killed must still be in the result.
  EXPECT_EQ(r.content, "[timeout after: 5s]\nbefore\n");
  EXPECT_EQ(r.error_kind, "timeout");
  std::string pid = ReadFile(tmp_.path() + "/bg.pid");
  ASSERT_FALSE(pid.empty());
  // The pid file ends in a line break, which atoi ignores.
  EXPECT_TRUE(Gone(std::atoi(pid.c_str()))) << "the command's group outlived the time-out";

  // A command that ends on its own but leaves a process holding the pipes.
  Result held = Call(shell_, ShellArgs("sleep 60 & echo $! > held.pid; echo done"));
  // The call has to return bash's own result although the sleeper still holds the pipes and would
  // do so for a minute.
  EXPECT_EQ(held.content, "done\n");
  std::string held_pid = ReadFile(tmp_.path() + "/held.pid");
  ASSERT_FALSE(held_pid.empty());
  ::kill(std::atoi(held_pid.c_str()), SIGKILL);
}

// A process the command detaches into a session of its own (out of reach of
// the group kill) is gone when the call returns, whether the command ended on
// its own or at its time-out.
TEST_F(ShellTest, DetachedProcessesEndWithTheCall) {
  // The inner shell prints its pid and then becomes the sleep through exec, so the printed pid is
  // the sleeper's. Its output goes to /dev/null because the command substitution would otherwise
  // wait for the pipe to close.
  const std::string detach = "pid=$(setsid sh -c 'echo $$; exec sleep 100 >/dev/null 2>&1' &); echo $pid; ";
  // The first ending lets bash exit by itself; the second keeps it running into the 5-second
  // limit.
  for (const char* rest : {"true", "exec sleep 100"}) {
    SCOPED_TRACE(rest);
    Result r = Call(shell_, ShellArgs(detach + rest, 5));
    // Trailing line breaks are cut so that the last line is the pid. Taking the last line also
    // skips the time-out header, which comes first in the second case.
    std::string out = r.content.substr(0, r.content.find_last_not_of('\n') + 1);
    int pid = std::atoi(out.substr(out.rfind('\n') + 1).c_str());  // the last line
    ASSERT_GT(pid, 0) << r.content;
    // Signal 0 only asks whether the pid exists. A zombie would still be found, so this is
    // stricter than Gone: the process must have been reaped by the time the call returns.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "sleep " << pid << " outlived the call";
  }
}

TEST_F(ShellTest, ChildrenDoNotSeeWithheldSecrets) {
  base::WithholdEnv("OSTREL_TOOLKIT_TEST_API_KEY");
  ASSERT_EQ(::setenv("OSTREL_TOOLKIT_TEST_API_KEY", "s3cret", 1), 0);
  ASSERT_EQ(::setenv("OSTREL_TOOLKIT_TEST_PLAIN", "visible", 1), 0);
  // The withheld variable expands to nothing in the child, while the plain one shows that the rest
  // of the environment is passed on.
  EXPECT_EQ(Call(shell_, ShellArgs("echo \"[$OSTREL_TOOLKIT_TEST_API_KEY][$OSTREL_TOOLKIT_TEST_PLAIN]\"")).content,
            "[][visible]\n");
  // Withholding affects children only; this process must still see its own value.
  EXPECT_STREQ(std::getenv("OSTREL_TOOLKIT_TEST_API_KEY"), "s3cret");
}

TEST_F(ShellTest, LongOutputShowsTheTailAndSavesTheWhole) {
  Result r = Call(shell_, ShellArgs("seq 1 3000"));
  std::string full;
  for (int i = 1; i <= 3000; ++i) full += std::to_string(i) + "\n";
  std::string kept = full.substr(full.find("\n1002\n") + 1);
  std::string notice = "[truncated: showing last 2000/3001 lines, " + FormatSize(static_cast<int64_t>(kept.size())) +
                       "/" + FormatSize(static_cast<int64_t>(full.size())) + "]\n\n";
  EXPECT_TRUE(r.content.starts_with(notice + kept + "\n[full output saved to: "))
      << r.content.substr(0, 200);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.result_bytes, static_cast<int64_t>(full.size()));
  std::string saved = SavedPath(r.content);
  ASSERT_TRUE(saved.find("/kivo-shell-") != std::string::npos && saved.ends_with(".log")) << saved;
  EXPECT_EQ(ReadFile(saved), full);
  // Output may hold private data, so only the owner may read or write the log.
  EXPECT_EQ(testing::Mode(saved), 0600u);
  ::unlink(saved.c_str());
}

TEST_F(ShellTest, HugeOutputSpillsInsteadOfGrowingInMemory) {
  struct rusage before;
  ::getrusage(RUSAGE_SELF, &before);
  // 1 GiB on stdout, then a little on stderr.
  Result r = Call(shell_, ShellArgs("yes 0123456789abcde | head -c 1073741824; echo tail >&2"));
  struct rusage after;
  ::getrusage(RUSAGE_SELF, &after);
  // Linux gives ru_maxrss in KiB, so the bound is 256 MiB, a quarter of what the command prints.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB of peak memory grew";
  // The additions are the line break after stdout, "[stderr]\n" with 9 bytes and "tail\n" with 5.
  const int64_t out = 1073741824, total = out + 1 + 9 + 5;
  EXPECT_EQ(r.result_bytes, total);
  // At 16 bytes a line, 1 GiB holds 67108864 line breaks. The separator adds two, "tail" one, and
  // the count of lines is one more than the breaks: 67108868.
  EXPECT_TRUE(r.content.starts_with("[truncated: showing last 2000/67108868 lines, "));
  EXPECT_TRUE(r.content.find("0123456789abcde\n\n[stderr]\ntail\n\n[full output saved to: ") != std::string::npos);
  std::string saved = SavedPath(r.content);
  ASSERT_FALSE(saved.empty());
  struct stat st;
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The size matches only if the spilled stdout was completed with the mark and stderr.
  EXPECT_EQ(st.st_size, total);
  ::unlink(saved.c_str());
}

// Keeps what is logged and gives fixed answers to the rest. Log takes the mutex because a bridge
// must accept concurrent calls for the two streams.
class Collecting : public UIBridge {
 public:
  base::Result<bool> Confirm(const base::Context&, const std::string&, const std::string&) override { return true; }
  base::Result<std::string> Input(const base::Context&, const std::string&, const std::string&) override {
    return std::string();
  }
  void Log(std::string_view chunk) override {
    std::lock_guard lock(mu);
    logged += chunk;
  }
  void Notify(const std::string&, const std::string&) override {}
  base::Result<std::string> Select(const base::Context&, const std::string&,
                                   const std::vector<std::string>&) override {
    return std::string();
  }
  std::string SessionID() override { return {}; }
  std::mutex mu;
  std::string logged;
};

TEST_F(ShellTest, StreamsOutputToTheBridge) {
  Collecting bridge;
  // Calls the executor directly so that the test can supply its own bridge.
  base::Result<Result> r = shell_.execute(base::Context::Background(), ShellArgs("echo streamed"), bridge);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(bridge.logged, "streamed\n");
}

}  // namespace
}  // namespace vantry::toolkit
