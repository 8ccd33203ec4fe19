// The quality gate: command runs, output cuts, the wrappers around write,
// edit, grep and find, and the cycle count that parks a run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "base/testsupport/temp.h"
#include "vantry/agentloop/agentloop_internal.h"

namespace vantry::agentloop {
namespace {

using base::testsupport::TempDir;

const base::Context kBg = base::Context::Background();

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string Seq(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST(TruncateOutput, CutsTrimmedTextFromBothEnds) {
  std::string big(2048, 'a');
  big += std::string(2952, 'm') + std::string(2048, 'z');
  EXPECT_EQ(truncateOutput("\n  " + big + " \n"), std::string(2048, 'a') + "\n...[truncated]...\n" + std::string(2048, 'z'));
  std::string exact(4096, 'x');
  EXPECT_EQ(truncateOutput(" \t" + exact + "\n\n"), exact);
  EXPECT_EQ(truncateOutput("  ok \n"), "ok");
  EXPECT_EQ(truncateOutput(""), "");
}

TEST(RunCommand, LargeOutputKeepsBothEndsExactly) {
  TempDir dir;
  for (int n : {200000, 500000}) {  // about 1.3 and 3.4 MB: head and tail overlap, and a gap between them
    SCOPED_TRACE(n);
    CommandRun run = runCommand(kBg, {"seq", "1", std::to_string(n)}, dir.path());
    ASSERT_FALSE(run.error);
    EXPECT_EQ(truncateOutput(run.output), truncateOutput(Seq(n)));
  }
}

TEST(RunGate, StopsAtTheFirstFailureWithNameCommandAndOutput) {
  TempDir dir;
  std::vector<GateCommand> cmds = {
      {"build", {"sh", "-c", "echo compiling; echo 'main.go:3: undefined: x' >&2; exit 2"}},
      {"test", {"touch", "test-ran"}},
  };
  GateOutcome g = runGate(kBg, cmds, dir.path());
  EXPECT_EQ(g.failure, "[build] sh -c echo compiling; echo 'main.go:3: undefined: x' >&2; exit 2\n"
                       "compiling\nmain.go:3: undefined: x");
  EXPECT_EQ(g.error.message(), "gate build: exit status 2");
  EXPECT_FALSE(Exists(dir.path() + "/test-ran"));

  cmds[0].argv = {"true"};
  g = runGate(kBg, cmds, dir.path());
  EXPECT_FALSE(g.error);
  EXPECT_EQ(g.failure, "");
  EXPECT_TRUE(Exists(dir.path() + "/test-ran"));
}

TEST(RunGate, ExpectedFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<GateCommand> cmds;
    std::string failure, error;
  } cases[] = {
      {"passing repro fails the gate",
       {{"repro", {"sh", "-c", "echo ok"}, true}, {"after", {"touch", "after"}}},
       "[repro] expected this command to FAIL (e.g. reproducing tests for an unfixed bug), but it passed:\nok",
       "gate repro: expected failure but command passed"},
      {"failing repro passes", {{"repro", {"false"}, true}, {"skip", {}}, {"after", {"touch", "after"}}}, "", ""},
      {"unstartable repro counts as failed",
       {{"repro", {"ostrel-no-such-program"}, true}, {"after", {"touch", "after"}}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir.path() + "/after").c_str());
    GateOutcome g = runGate(kBg, c.cmds, dir.path());
    EXPECT_EQ(g.failure, c.failure);
    EXPECT_EQ(g.error.message(), c.error);
    EXPECT_EQ(Exists(dir.path() + "/after"), c.error.empty());
  }
}

// A process a gate command detaches into a session of its own is gone when
// the gate returns.
TEST(RunGate, DetachedProcessesEndWithTheCommand) {
  TempDir dir;
  GateOutcome g = runGate(
      kBg,
      {{"detach",
        {"bash", "-c", "pid=$(setsid sh -c 'echo $$; exec sleep 100 >/dev/null 2>&1' &); echo $pid > detached.pid"}}},
      dir.path());
  ASSERT_FALSE(g.error) << g.error.message();
  std::ifstream in(dir.path() + "/detached.pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "sleep " << pid << " outlived the gate";
}

TEST(RunGate, EndedContextStopsWithItsErrorWhateverTheExpectation) {
  TempDir dir;
  for (bool expect_failure : {false, true}) {
    SCOPED_TRACE(expect_failure);
    // Killed mid-run by the deadline.
    auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(100));
    GateOutcome g = runGate(ctx, {{"slow", {"sleep", "30"}, expect_failure}, {"after", {"touch", "after"}}},
                            dir.path());
    EXPECT_TRUE(g.error.SameAs(base::ErrDeadlineExceeded)) << g.error.message();
    EXPECT_EQ(g.failure, "");
    // Never started because the context had already ended.
    auto [done, cancel2] = base::WithCancel(kBg);
    cancel2();
    g = runGate(done, {{"repro", {"false"}, expect_failure}}, dir.path());
    EXPECT_TRUE(g.error.SameAs(base::ErrCanceled)) << g.error.message();
    EXPECT_FALSE(Exists(dir.path() + "/after"));
  }
}

// A tool that records its calls and replies "<name> ok"; `fail` makes it
// return an error instead.
struct FakeTool {
  std::vector<std::string> calls;
  base::Error fail;
  std::shared_ptr<core::Tool> Make(const std::string& name) {
    return core::NewTool(name, name + " tool", "{}",
                         [this, name](const base::Context&, const std::string& args) -> base::Result<std::string> {
                           calls.push_back(name + " " + args);
                           if (fail) return fail;
                           return name + " ok";
                         });
  }
};

core::ToolSet AllTools(FakeTool& fake) {
  core::ToolSet tools;
  for (const char* n : {"read", "write", "edit", "shell", "grep", "find", "other"}) tools[n] = fake.Make(n);
  return tools;
}

TEST(GatedToolSet, CountsFailingCyclesAndParks) {
  TempDir dir;
  FakeTool fake;
  gateState state;
  std::vector<std::string> lines;
  base::Logger log = base::Logger::JSON({.sink = [&](std::string_view l) { lines.emplace_back(l); }});
  // The gate passes while the file "green" exists.
  GateConfig gate{.commands = {{"check", {"sh", "-c", "test -e green || { echo red; exit 1; }"}}}};
  core::ToolSet tools = gatedToolSet(AllTools(fake), state, gate, dir.path(), log);
  auto write = [&] { return *tools["write"]->execute(kBg, "{}"); };

  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(write(), fmt::format("write ok\n\n[gate] FAILED (cycle {} of 5 before the run parks) — fix this before "
                                   "anything else:\n[check] sh -c test -e green || {{ echo red; exit 1; }}\nred",
                                   i));
  }
  EXPECT_TRUE(state.dirty);
  EXPECT_FALSE(state.parked);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find(R"("msg":"gate cycle failed","consecutive":4,"max":5)"), std::string::npos) << lines[3];

  std::string gate_failure = "[check] sh -c test -e green || { echo red; exit 1; }\nred";
  EXPECT_EQ(*tools["grep"]->execute(kBg, "{}"),
            "blocked: the quality gate is currently failing. Fix the gate before exploring further. Last failure:\n" +
                gate_failure);
  EXPECT_EQ(*tools["find"]->execute(kBg, "{}"), *tools["grep"]->execute(kBg, "{}"));
  EXPECT_EQ(*tools["read"]->execute(kBg, "{}"), "read ok");
  EXPECT_EQ(*tools["shell"]->execute(kBg, "{}"), "shell ok");

  ASSERT_FALSE(base::testsupport::WriteFile(dir.path() + "/green", ""));
  EXPECT_EQ(*tools["edit"]->execute(kBg, "{}"), "edit ok\n\n[gate] all gate commands passed");
  EXPECT_FALSE(state.dirty);
  EXPECT_EQ(state.consecutiveFails, 0);
  EXPECT_EQ(*tools["grep"]->execute(kBg, "{}"), "grep ok");

  ::unlink((dir.path() + "/green").c_str());
  for (int i = 1; i <= 4; ++i) write();
  EXPECT_FALSE(state.parked);
  EXPECT_EQ(write(), "write ok\n\n[gate] FAILED (5 consecutive failing cycles — parking the run):\n" + gate_failure);
  EXPECT_TRUE(state.parked);
  EXPECT_EQ(state.lastFailure, gate_failure);
}

TEST(GatedToolSet, ToolErrorsPassThroughWithoutAGateRun) {
  TempDir dir;
  FakeTool fake;
  fake.fail = base::ErrCanceled;
  gateState state;
  GateConfig gate{.commands = {{"mark", {"touch", "gate-ran"}}}, .max_consecutive_failures = 1};
  core::ToolSet tools = gatedToolSet(AllTools(fake), state, gate, dir.path(), base::DefaultLogger());
  auto r = tools["write"]->execute(kBg, "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(base::ErrCanceled));
  EXPECT_FALSE(Exists(dir.path() + "/gate-ran"));
  EXPECT_EQ(state.consecutiveFails, 0);
}

TEST(GatedToolSet, WithoutCommandsNothingIsWrapped) {
  FakeTool fake;
  gateState state;
  core::ToolSet in = AllTools(fake);
  core::ToolSet out = gatedToolSet(in, state, GateConfig{}, "/", base::DefaultLogger());
  EXPECT_EQ(out, in);
  EXPECT_EQ(*out["write"]->execute(kBg, "{}"), "write ok");
}

}  // namespace
}  // namespace vantry::agentloop
