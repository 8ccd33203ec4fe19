#include "internal/skillscript/skillscript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testsupport/temp.h"

namespace ostrel::skillscript {
namespace {

// Writes a file below dir and returns its path.
std::string Write(const base::testsupport::TempDir& dir, const std::string& rel, const std::string& text) {
  std::string path = dir.path() + "/" + rel;
  EXPECT_FALSE(base::testsupport::WriteFile(path, text));
  return path;
}

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Main(const std::string& imports, const std::string& body) {
  return "package main\nimport (" + imports + ")\nfunc main() {\n" + body + "\n}\n";
}

TEST(SkillScript, Runs) {
  base::testsupport::TempDir dir;
  // Bounds a run that would otherwise wait for a helper that never answers.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  struct Case {
    std::string name, src, output, err;
  } cases[] = {
      {"interleaved", Main("\"fmt\"; \"os\"", "fmt.Println(\"out\"); fmt.Fprintln(os.Stderr, \"err\"); fmt.Println(\"out2\")"),
       "out\nerr\nout2\n", ""},
      {"child process", Main("\"fmt\"; \"os\"; \"os/exec\"", R"(fmt.Println("before")
c := exec.Command("sh", "-c", "echo child; echo child-err >&2")
c.Stdout, c.Stderr = os.Stdout, os.Stderr
if err := c.Run(); err != nil { panic(err) }
fmt.Println("after"))"),
       "before\nchild\nchild-err\nafter\n", ""},
      {"sqlite driver", Main("\"database/sql\"; \"fmt\"", R"(db, err := sql.Open("sqlite", ":memory:")
if err != nil { panic(err) }
var n int
if err := db.QueryRow("select 6 * 7").Scan(&n); err != nil { panic(err) }
fmt.Println(n))"),
       "42\n", ""},
      {"syntax error", "package main\nfunc main() {\n", "", "yaegi: run {path}: "},
      {"os.Exit", Main("\"fmt\"; \"os\"", "fmt.Println(\"bye\"); os.Exit(3)"), "",
       "yaegi: {path} panicked: helper exited (exit status 3)"},
      {"goroutine panic", Main("\"time\"", "go func() { panic(\"late\") }(); time.Sleep(time.Hour)"), "",
       "yaegi: {path} panicked: helper exited (exit status 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(dir, c.name + ".go", c.src);
    RunResult r = skillscript::Run(ctx, path);
    EXPECT_EQ(r.output, c.output);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
    } else {
      std::string want = c.err;
      want.replace(want.find("{path}"), 6, path);
      EXPECT_THAT(r.err.message(), StartsWith(want));
    }
  }
  cancel();
}

TEST(SkillScript, PrintThenFailKeepsOutput) {
  base::testsupport::TempDir dir;
  std::string path = Write(dir, "fail.go", Main("\"fmt\"", "fmt.Println(\"line\")\npanic(\"broken\")"));
  RunResult r = skillscript::Run(base::Context::Background(), path);
  EXPECT_THAT(r.output, StartsWith("line\n"));
  EXPECT_EQ(r.err.message(), "yaegi: run " + path + ": broken");
}

TEST(SkillScript, MissingFile) {
  RunResult r = skillscript::Run(base::Context::Background(), "/nonexistent/x.go");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.err.message(), "stat /nonexistent/x.go: no such file or directory");
}

// A process the script started neither keeps the worker waiting on the ended
// helper nor outlives it.
TEST(SkillScript, ProcessesEndWithTheHelper) {
  base::testsupport::TempDir dir;
  std::string pidfile = dir.path() + "/pid";
  std::string path = Write(dir, "bg.go", Main("\"os\"; \"os/exec\"; \"strconv\"", R"(c := exec.Command("sleep", "300")
if err := c.Start(); err != nil { panic(err) }
if err := os.WriteFile(")" + pidfile + R"(", []byte(strconv.Itoa(c.Process.Pid)), 0o644); err != nil { panic(err) }
os.Exit(0))"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  RunResult r = skillscript::Run(ctx, path);
  cancel();
  EXPECT_EQ(r.err.message(), "yaegi: " + path + " panicked: helper exited (exit status 0)");
  std::string pid_text;
  std::ifstream(pidfile) >> pid_text;
  ASSERT_FALSE(pid_text.empty());
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(pid_text.c_str()), 0));
  if (pidfd < 0) {
    EXPECT_EQ(errno, ESRCH);  // already gone and reaped
    return;
  }
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 60'000), 1) << "sleep " << pid_text << " outlived the helper";
  ::close(pidfd);
}

// A process the script detached into a session of its own is gone when the
// run returns.
TEST(SkillScript, DetachedProcessesEndWithTheRun) {
  base::testsupport::TempDir dir;
  std::string path = Write(dir, "detach.go", Main("\"fmt\"; \"os/exec\"", R"(out, err := exec.Command("setsid", "-f", "sh", "-c", "echo $$; exec sleep 100 >/dev/null 2>&1").Output()
if err != nil { panic(err) }
fmt.Print(string(out)))"));
  RunResult r = skillscript::Run(base::Context::Background(), path);
  ASSERT_FALSE(r.err) << r.err.message();
  pid_t pid = std::atoi(r.output.c_str());
  ASSERT_GT(pid, 0) << r.output;
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "sleep " << pid << " outlived the run";
}

// The context ends while the script loops, after it printed: the run stops
// with the context's error and keeps the output. The script opens a FIFO once
// it has printed; the test ends the context when that open meets its own.
TEST(SkillScript, EndedContextStopsEndlessScript) {
  base::testsupport::TempDir dir;
  std::string fifo = dir.path() + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string path = Write(dir, "loop.go", Main("\"fmt\"; \"os\"", R"(fmt.Println("started")
if _, err := os.OpenFile(")" + fifo + R"(", os.O_WRONLY, 0); err != nil { panic(err) }
for {})"));
  auto [bound, stop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto [ctx, cancel] = base::WithCancel(bound);
  std::thread waiter([&, cancel = cancel] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // returns once the script opened it
    if (fd >= 0) ::close(fd);
    cancel();
  });
  RunResult r = skillscript::Run(ctx, path);
  // Releases the waiter if the script never reached the FIFO (a FIFO opened
  // for both reading and writing never blocks, and unblocks a reader).
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  waiter.join();
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(r.err.SameAs(base::ErrCanceled)) << r.err.message();
  EXPECT_EQ(r.output, "started\n");
  cancel();
  stop();
}

// A process the script leaves writing (its output never ends) does not hold
// the run after main returns.
TEST(SkillScript, ReturnsWhileAChildKeepsWriting) {
  base::testsupport::TempDir dir;
  std::string path = Write(dir, "flood.go", Main("\"fmt\"; \"os\"; \"os/exec\"", R"(fmt.Println("started")
c := exec.Command("yes")
c.Stdout = os.Stdout
if err := c.Start(); err != nil { panic(err) })"));
  RunResult r = skillscript::Run(base::Context::Background(), path);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_THAT(r.output, StartsWith("started\n"));
}

TEST(SkillScript, OutputIsCapped) {
  base::testsupport::TempDir dir;
  std::string path = Write(dir, "big.go", Main("\"fmt\"; \"strings\"", "fmt.Print(strings.Repeat(\"x\", 3<<20))"));
  RunResult r = skillscript::Run(base::Context::Background(), path);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output.substr(0, 4), "xxxx");
  EXPECT_THAT(r.output, HasSubstr("[output cut: the first 1048576 of 3145728 bytes are shown]"));
}

}  // namespace
}  // namespace ostrel::skillscript
