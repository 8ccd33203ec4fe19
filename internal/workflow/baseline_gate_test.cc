/*
 * Drives the stage from StageBaselineGate against real shell commands in a temporary tree, with
 * the agent, the trees and the log replaced by recorders. A test sets the gate commands in tc,
 * queues the answers of the fakes, calls RunStage, then reads the call log, the log records and
 * the files the commands left behind. Answers must be queued before the stage runs, because the
 * stage asks for them in gate order while it works. Two tests put a runner with a scripted model
 * in place of the fake agent, so that a repair request also passes through the runner's own
 * checks.
 */
#include "internal/workflow/baseline_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/environ.h"
#include "base/json.h"
#include "base/testsupport/golden.h"
#include "base/testsupport/temp.h"
#include "internal/workflow/fakes/fakes.h"
#include "internal/workflow/stage_test_support.h"

namespace ostrel::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Canonical;

// Lets RepairThatFails check with base::Is that the runner's own error is still inside the
// returned one, beyond the matching text.
constexpr base::Sentinel kBoom{"boom"};
constexpr char kNoRunner[] = "no LLM runtime configured (missing [providers] in config?)";
// Must equal the stage's message exactly, as the log records are looked up by it. A stale text
// would make the "no warning" check in GreenGatePasses hold without proving anything.
constexpr char kRedWarning[] = "baseline red  --  auto-fixing pre-existing gate failure";

// Three words, which the stage joins with spaces for commit messages and logs: Sh("exit 3") is
// reported as "sh -c exit 3".
config::Argv Sh(std::string script) { return {"sh", "-c", std::move(script)}; }

// A command that writes n bytes "x" and fails.
config::Argv RedWithOutput(std::size_t n) {
  // The shell receives '\0' in quotes and tr reads it as the NUL byte, so n NULs become n times
  // "x" without a newline. The closing exit 1 makes the command red whatever the pipeline
  // returned.
  return Sh("head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x; exit 1");
}

// Waits (bounded, on the kernel's exit notification) until pid has ended.
bool Ends(pid_t pid) {
  // A pidfd can be polled for a process that is not a child of this one, which waitpid cannot wait
  // for; the process in question was started by the gate's shell.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone and counts as ended; another error counts as not
  // ended.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // The descriptor turns readable when the process exits. After 10 seconds poll returns 0 and the
  // result is false.
  int n = poll(&p, 1, 10000);
  close(fd);
  return n == 1;
}

// Gives each test a task, a repository and a configuration whose values are all distinct, so that
// a value landing in the wrong field of the repair request shows up in the comparison.
class BaselineGateTest : public ::testing::Test {
 protected:
  BaselineGateTest() {
    // Notes and tokens start out non-empty so that tests can show the stage leaves them as they
    // were.
    tc.task = {.id = 7,
               .owner = "acme",
               .repo = "widgets",
               .issue_number = 12,
               .workflow = "implement",
               .notes = "- earlier note\n",
               .tokens_used = 100,
               .iterations = 3,
               .attempt = 2};
    // The preflight command is there to prove a negative: the repair request is expected without
    // it. The protected suffix, by contrast, must appear in the request.
    tc.repo = {.owner = "acme", .name = "widgets", .protect = {".pb.go"}, .preflight = {{"make", "deps"}}};
    tc.cfg.models = config::StringMap{{"planner", "local/planner-1"}, {"builder", "local/builder-1"}};
    tc.cfg.budgets = {.max_steps = 30,
                      .max_tokens = 50000,
                      .wall_clock = std::chrono::minutes(10),
                      .gate_max_failures = 4};
    tc.dir = dir.path();
    tc.log = logs.Logger();
    fakes.Attach(tc);
  }

  // An error that converts to false means the stage passed, so EXPECT_FALSE(RunStage()) asserts
  // success. The stage is made anew for each call; what carries over between calls is in tc and
  // the fakes.
  base::Error RunStage(const base::Context& ctx = base::Context::Background()) {
    const Stage stage = StageBaselineGate();
    EXPECT_EQ(stage.name, "baseline");
    return stage.run(ctx, tc);
  }

  void WriteFile(const std::string& rel, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // gate command can look for it.
    std::ofstream(dir.path() + "/" + rel) << text;
  }
  // A missing file reads as "", so a check against "" cannot tell an absent file from an empty
  // one.
  std::string ReadFile(const std::string& rel) {
    std::ifstream in(dir.path() + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The missions the runner received, in order.
  std::vector<std::string> Missions() {
    std::vector<std::string> out;
    for (const fakes::Call& c : fakes.log.Of("agent.Run")) out.push_back(c.request->mission);
    return out;
  }
  // The "err" attributes of the red warnings, in order.
  std::vector<std::string> RedOutputs() {
    std::vector<std::string> out;
    for (const nlohmann::json& j : logs.Logged(kRedWarning)) out.push_back(j["err"]);
    return out;
  }

  // Declared before tc, and so destroyed after it: tc is attached to the fakes and uses the
  // logger.
  base::testsupport::TempDir dir;
  fakes::LogRecorder logs;
  fakes::Fakes fakes;
  TaskContext tc;
};

TEST_F(BaselineGateTest, GreenGatePasses) {
  EXPECT_FALSE(RunStage());  // no gate at all

  // Commands run in the working tree; entries without a word are skipped.
  WriteFile("marker", "");
  // The relative name "marker" is found only if the command runs in tc.dir, so a wrong working
  // directory would turn this gate red.
  tc.repo.gate = {{}, {"test", "-f", "marker"}, Sh("exit 0")};
  EXPECT_FALSE(RunStage());
  EXPECT_THAT(fakes.log.Calls(), IsEmpty());
  EXPECT_THAT(logs.Logged(kRedWarning), IsEmpty());
}

TEST_F(BaselineGateTest, RedCommandsAreRepairedOneByOne) {
  // One pipe for both streams: the output keeps the order of the writes.
  WriteFile("vet.sh",
            "echo 'vet: parse.go:3:2: x declared and not used'\n"
            "echo 'exit status 1' >&2\n"
            "echo FAIL\n"
            "exit 1\n");
  // Counts its runs: a repaired command is not run again.
  tc.repo.gate = {{"sh", "vet.sh"}, {"true"}, Sh("echo run >> runs; exit 1"), {}};
  // A known start value shows which repair overwrote it: the first commits and replaces it, the
  // second commits nothing and must leave the first one's summary.
  tc.build_summary = "before";
  fakes.agent.run.Then([](const agentexec::Request& req) {
    agentexec::Result r = fakes::Echo(req);
    r.summary = "Removed the unused variable.";
    r.appended_notes = {"not kept"};
    r.tokens_used = 50;
    return agentexec::RunOutcome{r, {}};
  });
  fakes.agent.run.Then([](const agentexec::Request& req) {
    agentexec::Result r = fakes::Echo(req);
    r.summary = "Nothing to change.";
    return agentexec::RunOutcome{r, {}};
  });
  fakes.trees.commit_all.Then(true).Then(false);  // the second repair changed nothing

  ASSERT_FALSE(RunStage());
  // Each repair is committed before the next one starts, so every commit holds the work for one
  // command and can be named after it.
  EXPECT_THAT(fakes.log.Methods(), ElementsAre("agent.Run", "trees.CommitAll", "agent.Run", "trees.CommitAll"));
  std::vector<fakes::Call> commits = fakes.log.Of("trees.CommitAll");
  EXPECT_THAT(commits[0].args, ElementsAre(dir.path(), "fix: baseline gate repair (sh vet.sh)"));
  EXPECT_THAT(commits[1].args, ElementsAre(dir.path(), "fix: baseline gate repair (sh -c echo run >> runs; exit 1)"));
  // The command appends a line per run; a second run after its repair would leave "run\nrun\n".
  EXPECT_EQ(ReadFile("runs"), "run\n");
  // Only a repair that was committed names the build summary; nothing of the
  // repair is booked in the task.
  EXPECT_EQ(tc.build_summary, "Removed the unused variable.");
  EXPECT_EQ(tc.task.notes, "- earlier note\n");
  EXPECT_EQ(tc.task.tokens_used, 100);

  // The repair request, whole: a plain builder run under the repository's
  // whole gate, without notes, preflight or skill text.
  std::vector<fakes::Call> runs = fakes.log.Of("agent.Run");
  EXPECT_EQ(runs[0].args[0], dir.path());
  // Works on a copy whose mission is replaced by "M", because the long mission text is compared on
  // its own with the golden file below.
  agentexec::Request want_req = *runs[0].request;
  want_req.mission = "M";
  base::Result<std::string> want_json = base::json::Marshal(want_req);
  ASSERT_TRUE(want_json.ok());
  // The four gate entries become three, as the one without words is dropped, and "name" is the
  // first word of each command. The ten minutes of wall clock appear in nanoseconds: 600 s is
  // 600000000000.
  EXPECT_EQ(Canonical(*want_json), Canonical(R"({
    "version": 1, "task_id": 7, "attempt": 2, "stage": "baseline-fix", "workflow": "implement",
    "model": "local/builder-1", "mission": "M",
    "budget": {"max_steps": 30, "max_tokens": 50000, "wall_clock": 600000000000},
    "gate": {"commands": [{"name": "sh", "argv": ["sh", "vet.sh"]}, {"name": "true", "argv": ["true"]},
                          {"name": "sh", "argv": ["sh", "-c", "echo run >> runs; exit 1"]}],
             "max_consecutive_failures": 4},
    "protection": {"suffixes": [".pb.go"]}})"));
  EXPECT_EQ(runs[0].request->mission,
            base::testsupport::ReadGoldenFile("internal/workflow/testdata/baseline_fix_mission.golden"));
  // The second command writes to a file and prints nothing, so the heading is followed directly by
  // the blank lines before the next paragraph.
  EXPECT_THAT(runs[1].request->mission, HasSubstr("Gate output:\n\n\nWhen the gate passes"));

  EXPECT_THAT(RedOutputs(), ElementsAre("vet: parse.go:3:2: x declared and not used\nexit status 1\nFAIL\n", ""));
  EXPECT_EQ(logs.Logged(kRedWarning)[0]["cmd"], "sh vet.sh");
}

// Each case must end the stage at the first red command: no commit, and no run of the command
// after it.
TEST_F(BaselineGateTest, RepairThatFails) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  };
  // The order matters: the last case clears tc.agent for good, so a case placed after it would
  // have no runner either.
  const Case cases[] = {
      {"repair did not pass",
       [this] {
         fakes.agent.run.Then([](const agentexec::Request& req) {
           return agentexec::RunOutcome{fakes::Echo(req, "parked"), {}};
         });
       },
       "baseline red  --  sh -c exit 3 fails and builder could not auto-fix (status: parked)"},
      {"repair run failed", [this] { fakes.agent.run.Then(fakes::Returns({{}, kBoom})); },
       "baseline-fix agent run: boom"},
      {"no runner", [this] { tc.agent = nullptr; }, kNoRunner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log.Clear();
    // Removes what an earlier case could have left, so that the check at the end of the loop
    // speaks for this case alone. The result is ignored because the file is normally absent.
    std::remove((dir.path() + "/later").c_str());
    tc.repo.gate = {Sh("exit 3"), Sh("touch later")};
    c.setup();
    base::Error err = RunStage();
    EXPECT_EQ(err.message(), c.want);
    // Only the case where the run itself fails may carry kBoom; the other two errors come from the
    // stage.
    EXPECT_EQ(base::Is(err, kBoom), c.want == "baseline-fix agent run: boom");
    EXPECT_THAT(fakes.log.Methods(), Not(::testing::Contains("trees.CommitAll")));
    EXPECT_FALSE(std::ifstream(dir.path() + "/later")) << "a command after the failed repair ran";
  }
}

// The stage passes the missing model on as it is, and the runner refuses the request before the
// model provider is asked.
TEST_F(BaselineGateTest, MissingBuilderModelIsRefusedByTheRunner) {
  testing::ScriptedAgent agent = testing::ScriptedAgent::Make(tc.log);
  tc.agent = agent.runner.get();
  tc.cfg.models = config::StringMap{{"planner", "local/planner-1"}};  // never a fallback here
  tc.repo.gate = {Sh("exit 1")};
  EXPECT_EQ(RunStage().message(), "baseline-fix agent run: agent request model is required");
  EXPECT_THAT(agent.provider->requests(), IsEmpty());
}

// A commit that fails does not fail the stage: the next command still runs, and the build summary
// stays empty because no commit succeeded.
TEST_F(BaselineGateTest, FailedCommitIsOnlyLogged) {
  tc.repo.gate = {Sh("exit 1"), Sh("echo run > later")};
  fakes.trees.commit_all.Then(base::Error::New("index locked"));
  EXPECT_FALSE(RunStage());
  std::vector<nlohmann::json> warned = logs.Logged("baseline fix commit failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["err"], "index locked");
  EXPECT_EQ(ReadFile("later"), "run\n");
  EXPECT_EQ(tc.build_summary, "");
}

// A program that cannot be started takes the same path as a command that fails: it is logged as
// red with empty output and handed to the agent, rather than ending the stage with an error.
TEST_F(BaselineGateTest, ProgramThatCannotStartIsRed) {
  tc.repo.gate = {{"ostrel-no-such-program", "--check"}};
  EXPECT_FALSE(RunStage());
  EXPECT_THAT(RedOutputs(), ElementsAre(""));
  EXPECT_EQ(logs.Logged(kRedWarning)[0]["cmd"], "ostrel-no-such-program --check");
  ASSERT_EQ(Missions().size(), 1u);
  EXPECT_THAT(Missions()[0], HasSubstr("check `ostrel-no-such-program --check` failed"));
  EXPECT_THAT(Missions()[0], HasSubstr("Gate output:\n\n\nWhen the gate passes"));
}

TEST_F(BaselineGateTest, OutputIsClippedForTheLogAndTheMission) {
  struct Case {
    std::size_t size;
    std::size_t logged;  // bytes of output before any truncation mark
    std::size_t in_mission;
  };
  // The sizes sit on both sides of the two limits, 200 bytes for the log and 3000 for the mission.
  // The last is far larger than a pipe holds, so that command can end only if the stage keeps
  // draining its output.
  const Case cases[] = {{200, 200, 200}, {201, 200, 201}, {3000, 200, 3000}, {3001, 200, 3000},
                        {5'000'000, 200, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // All sizes go into one gate and one stage run, so the i-th warning and the i-th mission
    // belong to cases[i].
    tc.repo.gate.push_back(RedWithOutput(c.size));
  }
  EXPECT_FALSE(RunStage());
  std::vector<std::string> logged = RedOutputs();
  std::vector<std::string> missions = Missions();
  ASSERT_EQ(logged.size(), std::size(cases));
  ASSERT_EQ(missions.size(), std::size(cases));
  const std::string mark = "\n\u2026(truncated)";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.size);
    // For 201 bytes the log holds 200 and the mark, while the mission below still holds all 201
    // without one.
    EXPECT_EQ(logged[i], std::string(c.logged, 'x') + (c.size > c.logged ? mark : ""));
    // The text before and after the output is part of the match, so a byte too many or too few
    // fails it.
    EXPECT_THAT(missions[i], HasSubstr("Gate output:\n" + std::string(c.in_mission, 'x') +
                                       (c.size > c.in_mission ? mark : "") + "\n\nWhen the gate passes"));
  }
}

TEST_F(BaselineGateTest, WithheldVariablesNeverReachTheCommands) {
  ASSERT_EQ(setenv("OSTREL_BASELINE_TEST_API_KEY", "sk-baseline-secret", 1), 0);
  base::WithholdEnv("OSTREL_BASELINE_TEST_API_KEY");
  // The failure is what makes the environment visible: the output of a red command is copied into
  // the mission, where the test can read it.
  tc.repo.gate = {Sh("env; exit 1")};
  EXPECT_FALSE(RunStage());
  // Other tests in this process start commands too, so the variable is removed again.
  unsetenv("OSTREL_BASELINE_TEST_API_KEY");
  ASSERT_EQ(Missions().size(), 1u);
  // Finding PATH shows that the commands still get an environment, and that the secret's absence
  // below is not due to an empty output.
  EXPECT_THAT(Missions()[0], HasSubstr("PATH="));
  EXPECT_THAT(Missions()[0], HasSubstr("PWD=" + dir.path() + "\n"));
  EXPECT_THAT(Missions()[0], Not(HasSubstr("sk-baseline-secret")));
}

// The context ends while a gate command runs and a process it started in
// the background, in a session of its own, still holds the output pipe: the
// command's group is killed, the stage does not wait for the pipe, and the
// repair under the ended context ends the stage.
TEST_F(BaselineGateTest, EndedContextStopsACommandWhoseGrandchildHoldsThePipe) {
  const std::string fifo = dir.path() + "/ready";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The detached shell reports ready only once it runs in its own session.
  tc.repo.gate = {
      Sh("sleep 300 & echo $! > pids; setsid sh -c 'echo $$ >> pids; echo up > ready; exec sleep 300' & wait"),
      Sh("touch later")};
  // Stands in for a runner that notices the ended context.
  fakes.agent.run.Then(fakes::Returns({{}, base::ErrCanceled}));

  // Bounds the test: if the command never reports ready, the deadline ends it instead.
  auto [timeout_ctx, release] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto [ctx, cancel] = base::WithCancel(timeout_ctx);
  // Opened read-write so that neither side waits for the other to open it.
  const int ready = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ready, 0);
  // Blocks until the detached shell writes to the FIFO, so the context is cancelled only when the
  // process outside the group exists and holds the pipe.
  std::jthread canceller([ready, cancel = cancel] {
    char buf[8];
    (void)!read(ready, buf, sizeof buf);
    cancel();
  });

  base::Error err = RunStage(ctx);
  (void)!write(ready, "x", 1);  // frees the canceller if the command never got there
  // Joined before the descriptor is closed, since the thread may still be reading from it.
  canceller.join();
  close(ready);
  release();

  // The prefix shows that the stage took the killed command for a red one and went on to the
  // repair, whose error it then returned.
  EXPECT_EQ(err.message(), "baseline-fix agent run: context canceled");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  ASSERT_EQ(fakes.log.Of("agent.Run").size(), 1u);
  EXPECT_TRUE(fakes.log.Of("agent.Run")[0].ctx_done);
  EXPECT_FALSE(std::ifstream(dir.path() + "/later"));

  // The group's sleep is recorded before setsid starts, so its pid comes first. Both pids are in
  // the file before "up" is sent.
  std::istringstream pids(ReadFile("pids"));
  pid_t in_group = 0, detached = 0;
  ASSERT_TRUE(pids >> in_group >> detached);
  // The sleep lasts 300 seconds and Ends waits 10, so only a kill can make this true.
  EXPECT_TRUE(Ends(in_group)) << "the command's own group was not killed";
  // Its own session puts it out of reach of the group kill, so the test has to end it. The shell
  // replaced itself by exec, so the recorded pid is that of the sleep.
  kill(detached, SIGKILL);
}

// A red command repaired through the in-process runner and the agent loop,
// against a scripted model: the loop's own gate run sees the fix, the stage
// commits it.
TEST_F(BaselineGateTest, RepairThroughTheAgentLoop) {
  testing::ScriptedAgent agent = testing::ScriptedAgent::Make(tc.log);
  tc.agent = agent.runner.get();
  tc.cfg.models = config::StringMap{{"builder", testing::ScriptedAgent::kModel}};
  // Red until the scripted "write" call creates the file, which lets the same command pass in the
  // loop.
  tc.repo.gate = {{"test", "-f", "fixed.txt"}};
  agent.provider->AddResponse(testing::Step(
      {testing::CallOf("w1", "write", R"({"path":"fixed.txt","content":"ok\n"})"),
       testing::CallOf("n1", "write_note", R"({"note":"the gate wants fixed.txt","verified_by":"ls"})")},
      30));
  agent.provider->AddResponse(
      testing::Step({testing::CallOf("f1", "finish", R"({"status":"passed","summary":"Added fixed.txt."})")}, 10));

  ASSERT_FALSE(RunStage());
  EXPECT_EQ(ReadFile("fixed.txt"), "ok\n");
  ASSERT_EQ(agent.provider->requests().size(), 2u);
  // The last message of the first request is the mission the stage wrote.
  EXPECT_THAT(agent.provider->requests()[0].messages.back().content,
              HasSubstr("The baseline gate check `test -f fixed.txt` failed on the repository acme/widgets"));
  // The agent's calls are absent because the scripted runner replaced the fake one.
  EXPECT_THAT(fakes.log.Methods(), ElementsAre("trees.CommitAll"));
  EXPECT_EQ(fakes.log.Of("trees.CommitAll")[0].args[1], "fix: baseline gate repair (test -f fixed.txt)");
  EXPECT_EQ(tc.build_summary, "Added fixed.txt.");
  // The note written during the repair stays out of the task's notes.
  EXPECT_EQ(tc.task.notes, "- earlier note\n");
  EXPECT_EQ(tc.task.tokens_used, 100);
}

}  // namespace
}  // namespace ostrel::workflow
