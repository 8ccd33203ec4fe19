#include "internal/workflow/wfeval/wfeval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testsupport/temp.h"
#include "internal/scripthost/scripthost.h"
#include "internal/workflow/agent_stage.h"
#include "internal/workflow/stage_test_fixture.h"
#include "internal/workflow/wfextract/wfextract.h"

namespace ostrel::workflow::wfeval {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The head every stage script shares.
constexpr char kHead[] = R"go(package stages

import (
	"context"
	"errors"
	"fmt"
	"os"
	"time"

	"ostrel-core/internal/agentexec"
	"ostrel-core/internal/workflow"
)

var _, _, _, _ = errors.New, fmt.Sprint, os.Exit, time.Second
var _ context.Context
var _ agentexec.Gate
)go";

class StageScriptTest : public StageTest {
 protected:
  StageScriptTest() {
    tc.dir = worktree.path();
    tc.cfg.models = config::StringMap{{"builder", "local/builder-1"}};
  }

  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(worktree.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Script(const std::string& name, const std::string& body) {
    Write(".ostrel/stages/" + name, std::string(kHead) + body);
  }

  std::vector<Stage> MustDiscover() {
    auto stages = Discover(base::Context::Background(), worktree.path(), logs.Logger());
    EXPECT_TRUE(stages.ok()) << stages.error().message();
    return stages.ok() ? *stages : std::vector<Stage>{};
  }

  // The one stage of the one script `body`.
  Stage One(const std::string& body) {
    Script("s.go", body);
    auto stages = MustDiscover();
    EXPECT_EQ(stages.size(), 1u);
    return stages.empty() ? Stage{} : stages[0];
  }

  // The stage `name` whose run is `body`, with further declarations.
  Stage WithRun(const std::string& name, const std::string& body, const std::string& decls = "") {
    return One("func Stage() workflow.Stage {\n\treturn workflow.Stage{Name: \"" + name +
               "\", Run: func(ctx context.Context, tc *workflow.TaskContext) error {\n" + body + "\n\t}}\n}\n" +
               decls);
  }

  base::testsupport::TempDir worktree;
  wfextract::RunScope run;
  // A call whose context has ended may take a second to return.
  struct Limits {
    Limits() { scripthost::SetTimeLimits(std::chrono::seconds(1), std::chrono::seconds(30)); }
    ~Limits() { scripthost::SetTimeLimits(std::chrono::seconds(5), std::chrono::seconds(30)); }
  } limits;
};

TEST_F(StageScriptTest, DiscoverFindsScriptsInNameOrder) {
  EXPECT_TRUE(MustDiscover().empty());  // no .ostrel/stages
  Script("b.go", R"go(func Stage() workflow.Stage { return workflow.Stage{Name: "bee"} })go");
  Script("a.go", R"go(func Stage() workflow.Stage { return workflow.Stage{Name: "ay"} })go");
  Script("x.go/inner.go", "not go");
  Write(".ostrel/stages/notes.txt", "not go");
  Write(".ostrel/stages/c.go.bak", "not go");
  auto stages = MustDiscover();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].name, "ay");
  EXPECT_EQ(stages[1].name, "bee");
}

TEST_F(StageScriptTest, DiscoverLoadErrors) {
  struct Case {
    std::string src, err;
  } cases[] = {
      {"func Stage( {", ".ostrel/stages/b.go: yaegi: evaluate: "},
      {"func Other() {}", ".ostrel/stages/b.go: yaegi: does not export stages.Stage: "},
      {R"go(func Stage() (string, func(context.Context, *workflow.TaskContext) error) { return "x", nil })go",
       ".ostrel/stages/b.go: yaegi: stages.Stage is func() (string, func(context.Context, *workflow.TaskContext) "
       "error), want func() workflow.Stage"},
      {R"go(func Stage() workflow.Stage { panic("no stage today") })go",
       ".ostrel/stages/b.go: yaegi: " + worktree.path() + "/.ostrel/stages/b.go panicked: no stage today"},
  };
  Script("a.go", R"go(func Stage() workflow.Stage { return workflow.Stage{Name: "fine"} })go");
  Script("c.go", R"go(func Stage() workflow.Stage { return workflow.Stage{Name: "later"} })go");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    Write(".ostrel/stages/b.go", std::string(kHead) + c.src);
    auto stages = Discover(base::Context::Background(), worktree.path(), logs.Logger());
    ASSERT_FALSE(stages.ok());
    EXPECT_THAT(stages.error().message(), StartsWith(c.err));
  }
  // A listing that fails for another reason than absence.
  base::testsupport::TempDir other;
  std::filesystem::create_directories(std::filesystem::path(other.path()) / ".ostrel");
  std::ofstream(std::filesystem::path(other.path()) / ".ostrel/stages") << "a file";
  auto r = Discover(base::Context::Background(), other.path(), logs.Logger());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("read .ostrel/stages: "));
}

// The script reads what the worker set and writes what the worker then sees;
// a saved tc.Task stays the record across a call into the worker.
TEST_F(StageScriptTest, TaskContextCrossesBothWays) {
  fakes.forge.create_pr.Then(std::int64_t{41});
  Stage s = One(R"go(
func Stage() workflow.Stage {
	return workflow.Stage{Name: "mine", Run: func(ctx context.Context, tc *workflow.TaskContext) error {
		t := tc.Task
		t.Plan = "plan for " + t.Title + " in " + tc.Repo.FullName() + " on " + tc.Repo.BaseBranch()
		tc.BuildSummary = fmt.Sprintf("labels=%s models=%v", t.Labels, tc.Cfg.Models)
		tc.BuildNoChanges = true
		if err := workflow.OpenPR(ctx, tc, "the body"); err != nil {
			return err
		}
		t.Notes = fmt.Sprintf("pr=%d outcome=%s", t.PRNumber, tc.Outcome.Status)
		tc.Outcome.Detail = tc.Outcome.Detail + " (scripted)"
		return nil
	}}
}
)go");
  ASSERT_EQ(RunStage(s).message(), "");
  EXPECT_EQ(tc.task.plan, "plan for Fix the parser in acme/widgets on main");
  EXPECT_EQ(tc.build_summary, "labels=bug,p1 models=map[builder:local/builder-1]");
  EXPECT_TRUE(tc.build_no_changes);
  EXPECT_EQ(tc.task.pr_number, 41);
  EXPECT_EQ(tc.task.notes, "pr=41 outcome=pr_open");
  EXPECT_EQ(tc.outcome.status, "pr_open");
  EXPECT_EQ(tc.outcome.detail, "PR #41 (scripted)");
  EXPECT_THAT(fakes.log.Methods(), ElementsAre("forge.CreatePR"));
}

TEST_F(StageScriptTest, ScriptCallsForgeStoreAndTrees) {
  fakes.forge.comment.Then(std::int64_t{99});
  fakes.trees.diff.Then(std::string("--- a\n+++ b\n"));
  fakes.trees.changed_files.Then(base::Error::New("no files today"));
  Stage s = One(R"go(
func Stage() workflow.Stage {
	return workflow.Stage{Name: "svc", Run: func(ctx context.Context, tc *workflow.TaskContext) error {
		id, err := tc.Forge.Comment(ctx, tc.Task.Owner, tc.Task.Repo, tc.Task.IssueNumber, "hello")
		if err != nil {
			return err
		}
		d, err := tc.Trees.Diff(ctx, tc.Dir, tc.Repo.BaseBranch())
		if err != nil {
			return err
		}
		_, ferr := tc.Trees.ChangedFiles(ctx, tc.Dir, "main")
		tc.Task.Plan = fmt.Sprintf("comment %d, diff %q, files: %v", id, d, ferr)
		return tc.Store.Update(ctx, tc.Task)
	}}
}
)go");
  ASSERT_EQ(RunStage(s).message(), "");
  EXPECT_EQ(tc.task.plan, "comment 99, diff \"--- a\\n+++ b\\n\", files: no files today");
  auto lines = fakes.log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "forge.Comment: acme | widgets | 12 | hello");
  EXPECT_THAT(lines[1], StartsWith("trees.Diff: " + worktree.path() + " | main"));
  auto updates = fakes.log.Of("store.Update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].task->plan, tc.task.plan);
}

// A stage of the library with the script's own commit message.
TEST_F(StageScriptTest, LibraryStageWithScriptClosure) {
  Stage s = One(R"go(
func Stage() workflow.Stage {
	return workflow.StageCommit("commit-it", func(tc *workflow.TaskContext) string {
		tc.BuildSummary = "message made"
		return "fix: " + tc.Task.Title
	})
}
)go");
  EXPECT_EQ(s.name, "commit-it");
  ASSERT_EQ(RunStage(s).message(), "");
  auto commits = fakes.log.Of("trees.CommitAll");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_THAT(commits[0].args, ElementsAre(worktree.path(), "fix: Fix the parser"));
  EXPECT_EQ(tc.build_summary, "message made");
}

// A workflow made of library stages, run by the worker's engine from a script.
TEST_F(StageScriptTest, ScriptRunsAWorkflowOfLibraryStages) {
  fakes.forge.create_pr.Then(std::int64_t{5});
  Stage s = One(R"go(
func Stage() workflow.Stage {
	return workflow.Stage{Name: "outer", Run: func(ctx context.Context, tc *workflow.TaskContext) error {
		wf := workflow.Workflow{Name: "mine", Stages: []workflow.Stage{
			workflow.StageCommit("c", func(tc *workflow.TaskContext) string { return "m:" + tc.Task.Title }),
			workflow.StageOpenPR(func(tc *workflow.TaskContext) string { return "body of " + tc.Task.Workflow }),
		}}
		workflow.Run(ctx, wf, tc)
		reg := workflow.Registry{"mine": wf, "tdd": workflow.TDD()}
		tc.BuildSummary = workflow.Route(tc.Task, reg).Name
		tc.Task.Labels = ""
		tc.Task.Workflow = ""
		tc.ReproProof = workflow.Route(tc.Task, workflow.Registry{}).Name
		return nil
	}}
}
)go");
  ASSERT_EQ(RunStage(s).message(), "");
  EXPECT_THAT(fakes.log.Methods(), ElementsAre("store.Update", "trees.CommitAll", "store.Update", "forge.CreatePR",
                                               "store.Update", "store.Transition", "forge.SetStateLabel"));
  EXPECT_EQ(fakes.log.Of("forge.CreatePR")[0].args.back(), "body of mine");
  EXPECT_EQ(tc.outcome.status, "pr_open");
  EXPECT_EQ(tc.build_summary, "mine");  // the task's own workflow first
  EXPECT_EQ(tc.repro_proof, "none");
}

TEST_F(StageScriptTest, AgentStageWithScriptHooks) {
  tc.repo.gate = {{"make", "test"}, {}};
  tc.cfg.budgets.gate_max_failures = 3;
  Stage s = One(R"go(
func Stage() workflow.Stage {
	return workflow.AgentStage{
		Name:    "build",
		Role:    "builder",
		Mission: func(tc *workflow.TaskContext) string { return "Do " + tc.Task.Title },
		Gate:    func(tc *workflow.TaskContext) agentexec.Gate { return workflow.GateFromRepo(tc.Repo, tc.Cfg.Budgets) },
		ProtectGlobs: func(tc *workflow.TaskContext) []string { return []string{"*.lock"} },
		OnResult: func(tc *workflow.TaskContext, r agentexec.Result) error {
			tc.BuildSummary = "agent said " + r.Status + " after " + r.Stage
			return nil
		},
	}.Stage()
}
)go");
  ASSERT_EQ(RunStage(s).message(), "");
  auto runs = fakes.log.Of("agent.Run");
  ASSERT_EQ(runs.size(), 1u);
  const agentexec::Request& req = *runs[0].request;
  EXPECT_EQ(req.stage, "build");
  EXPECT_EQ(req.model, "local/builder-1");
  EXPECT_EQ(req.mission, "Do Fix the parser");
  ASSERT_EQ(req.gate.commands.size(), 1u);  // the empty command is left out
  EXPECT_EQ(req.gate.commands[0].argv, (std::vector<std::string>{"make", "test"}));
  EXPECT_EQ(req.gate.max_consecutive_failures, 3);
  EXPECT_THAT(req.protection.globs, ::testing::Contains("*.lock"));
  EXPECT_EQ(tc.build_summary, "agent said passed after build");
}

// A fault of the script is the stage's error under the fault guard's label;
// every value of the dead helper fails with it afterwards.
TEST_F(StageScriptTest, ScriptFaultsBecomeTheStagesError) {
  struct Case {
    std::string body, err;
  } cases[] = {
      {R"go(panic("stage exploded"))go", "yaegi: f panicked: stage exploded"},
      {R"go(var m map[string]int; m["x"] = 1)go", "yaegi: f panicked: assignment to entry in nil map"},
      {R"go(os.Exit(3))go", "yaegi: f panicked: os.Exit(3)"},  // the sandbox makes it a panic
      {R"go(go func() { panic("late") }(); time.Sleep(time.Minute))go",
       "yaegi: f panicked: helper exited (exit status 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Stage s = WithRun("f", c.body + "\nreturn nil");
    EXPECT_EQ(RunStage(s).message(), c.err);
    if (c.err.find("helper exited") != std::string::npos) {
      EXPECT_EQ(RunStage(s).message(), c.err);
    }
  }
}

// The scripts of one run live in one helper, whenever they are loaded; a
// fault that ends it ends every stage loaded into it, the next load starts a
// fresh one, and the end of the run kills it.
TEST_F(StageScriptTest, ScriptsOfARunShareOneHelper) {
  auto pidStage = [&](const std::string& name) {
    Script(name + ".go", "func Stage() workflow.Stage {\n\treturn workflow.Stage{Name: \"" + name +
                             R"go(", Run: func(ctx context.Context, tc *workflow.TaskContext) error {
		if tc.Branch == "crash" { go func() { panic("late") }(); time.Sleep(time.Minute) }
		tc.BuildSummary = fmt.Sprint(os.Getpid())
		return nil
	}}
}
)go");
  };
  auto pidOf = [&](const Stage& s) {
    tc.build_summary.clear();
    EXPECT_EQ(RunStage(s).message(), "") << s.name;
    return tc.build_summary;
  };
  std::optional<wfextract::RunScope> own(std::in_place);
  pidStage("a");
  pidStage("b");
  auto first = MustDiscover();  // before the worktree is prepared
  pidStage("c");
  auto later = MustDiscover();  // after it: a second load in the same run
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(later.size(), 3u);
  std::string pid = pidOf(first[0]);
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(pid, std::to_string(::getpid()));
  EXPECT_EQ(pidOf(first[1]), pid);
  EXPECT_EQ(pidOf(later[2]), pid);

  tc.branch = "crash";
  const std::string fault = "yaegi: b panicked: helper exited (exit status 2)";
  EXPECT_EQ(RunStage(first[1]).message(), fault);
  tc.branch = "main";
  EXPECT_EQ(RunStage(later[2]).message(), "yaegi: c panicked: helper exited (exit status 2)");
  auto fresh = MustDiscover();
  ASSERT_EQ(fresh.size(), 3u);
  std::string next = pidOf(fresh[0]);
  EXPECT_NE(next, pid);
  EXPECT_EQ(pidOf(fresh[2]), next);

  first.clear();
  later.clear();
  own.reset();
  EXPECT_EQ(RunStage(fresh[0]).message(), "yaegi: interpreter closed");
  EXPECT_EQ(::kill(std::stoi(next), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// When the stage's context ends (a deadline, a cancellation, or already
// before the call), the script's context ends with the same error and a
// stage that heeds it returns its own error; one that ignores it is killed
// after the grace and the stage returns the context's error.
TEST_F(StageScriptTest, ContextsEndScripts) {
  const std::string loops = "for {}";
  const std::string heeds = R"go(
		select {
		case <-ctx.Done():
			return fmt.Errorf("gave up: %w", ctx.Err())
		case <-time.After(time.Minute):
			return errors.New("not ended")
		})go";
  enum class End { kDeadline, kCancel, kBefore };
  struct Case {
    const std::string& run;
    End end;
    std::string err;
  } cases[] = {
      {loops, End::kDeadline, "context deadline exceeded"},
      {loops, End::kCancel, "context canceled"},
      {heeds, End::kDeadline, "gave up: context deadline exceeded"},
      {heeds, End::kCancel, "gave up: context canceled"},
      {heeds, End::kBefore, "gave up: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Stage stage = WithRun("s", c.run);  // in a fresh helper when the last one was killed
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.end == End::kDeadline
                                                                            ? std::chrono::milliseconds(200)
                                                                            : std::chrono::milliseconds(60000));
    if (c.end == End::kBefore) cancel();
    std::thread canceller;
    if (c.end == End::kCancel) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel();
      });
    }
    base::Error err = CallStage(ctx, stage, tc);
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_EQ(err.message(), c.err);
    EXPECT_TRUE(base::Is(err, c.end == End::kDeadline ? base::ErrDeadlineExceeded : base::ErrCanceled));
  }
}

// A script whose loading does not end fails its load like a broken script,
// naming the file; the end of the run's own context stays its error.
TEST_F(StageScriptTest, LoadingIsBounded) {
  scripthost::SetTimeLimits(std::chrono::milliseconds(300), std::chrono::milliseconds(1500));
  Script("a.go", R"go(func Stage() workflow.Stage { return workflow.Stage{Name: "fine"} })go");
  Script("b.go", R"go(func Stage() workflow.Stage { time.Sleep(time.Hour); return workflow.Stage{} })go");
  auto stages = Discover(base::Context::Background(), worktree.path(), logs.Logger());
  ASSERT_FALSE(stages.ok());
  EXPECT_EQ(stages.error().message(), ".ostrel/stages/b.go: yaegi: load took longer than 1500ms");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  stages = Discover(ctx, worktree.path(), logs.Logger());
  cancel();
  ASSERT_FALSE(stages.ok());
  EXPECT_TRUE(base::Is(stages.error(), base::ErrDeadlineExceeded)) << stages.error().message();
}

// A system prompt the script set is called by the worker's agent stage
// outside any call into the script; the end of the run's context still ends
// it there instead of leaving the run waiting for it.
TEST_F(StageScriptTest, ScriptSystemPromptEndsWithTheRun) {
  Stage sets = WithRun("p", R"go(
		tc.SystemPrompt = func() string { select {} }
		return nil)go");
  Stage agent = AgentStage{.name = "build", .mission = [](const TaskContext&) { return std::string("m"); }}.Stage();
  // Ends the run whichever stage it is in; the agent stage is the one that waits.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  RunWorkflow({sets, agent}, ctx);
  cancel();
  EXPECT_TRUE(fakes.log.Of("agent.Run").empty());
}

// Set in a call nested under a shorter context of the script's, the prompt
// still answers once that context has ended: the run's context bounds it.
TEST_F(StageScriptTest, ScriptSystemPromptOutlivesANestedContext) {
  Stage s = WithRun("outer", R"go(
		inner := workflow.Stage{Name: "inner", Run: func(ctx context.Context, tc *workflow.TaskContext) error {
			tc.SystemPrompt = func() string { return "rules" }
			return nil
		}}
		short, cancel := context.WithTimeout(ctx, 500*time.Millisecond)
		defer cancel()
		workflow.Run(short, workflow.Workflow{Name: "w", Stages: []workflow.Stage{inner}}, tc)
		<-short.Done()
		return nil)go");
  ASSERT_EQ(RunStage(s).message(), "");
  ASSERT_TRUE(tc.system_prompt);
  EXPECT_EQ(tc.system_prompt(), "rules");
}

// A script that calls itself back through the worker without end fails the
// innermost call, and the run goes on, instead of using up the worker's stack.
TEST_F(StageScriptTest, EndlessNestingFailsTheInnermostStage) {
  Stage s = One(R"go(
var self workflow.Stage

func Stage() workflow.Stage {
	self = workflow.Stage{Name: "again", Run: func(ctx context.Context, tc *workflow.TaskContext) error {
		workflow.Run(ctx, workflow.Workflow{Name: "inner", Stages: []workflow.Stage{self}}, tc)
		return nil
	}}
	return self
}
)go");
  EXPECT_EQ(RunStage(s).message(), "");
  auto failed = logs.Logged("stage failed  --  parking");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["err"], "yaegi: calls nested deeper than 100");
  EXPECT_TRUE(tc.parked_by_failed_stage);
}

// What the bridge cannot carry fails loudly, naming what is not supported.
TEST_F(StageScriptTest, UnsupportedReachesFailLoudly) {
  struct Case {
    std::string body, err;
  } cases[] = {
      {R"go(return workflow.OpenPR(ctx, &workflow.TaskContext{}, "x"))go",
       "a TaskContext the script made cannot be handed to the worker (not supported"},
      {R"go(c := *tc; return workflow.OpenPR(ctx, &c, "x"))go",
       "a copy of the TaskContext cannot be handed to the worker (not supported"},
      {R"go(tc.CustomStages = func(string) ([]workflow.Stage, error) { return nil, nil }; return nil)go",
       "TaskContext.CustomStages holds a function the script made (not supported"},
      {R"go(tc.Task = nil; return nil)go", "TaskContext.Task is nil (not supported"},
      {R"go(tc.Forge = ownForge{}; return nil)go", "made by the script (not supported: only the worker's own Forge crosses)"},
  };
  tc.custom_stages = [](const base::Context&, const std::string&) {
    return base::Result<std::vector<Stage>>(std::vector<Stage>{});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Stage s = WithRun("u", c.body, R"go(
type ownForge struct{}
func (ownForge) CloseIssue(ctx context.Context, owner, repo string, number int, comment string) error { return nil }
func (ownForge) Comment(ctx context.Context, owner, repo string, number int, body string) (int64, error) { return 0, nil }
func (ownForge) CreatePR(ctx context.Context, owner, repo, title, head, base, body string) (int, error) { return 0, nil }
func (ownForge) SetStateLabel(ctx context.Context, owner, repo string, number int, label string, known []string) {}
)go");
    EXPECT_THAT(RunStage(s).message(), HasSubstr(c.err));
  }
}

// The runner is a proxy too; a system prompt the script sets reaches the
// worker as a script function; what the script prints is logged once its
// interpreter ends, as for gate scripts.
TEST_F(StageScriptTest, RunnerSystemPromptAndOutput) {
  std::optional<wfextract::RunScope> own(std::in_place);
  Stage s = WithRun("r", R"go(
		fmt.Println("hello from the stage")
		res, err := tc.Agent.Run(ctx, tc.Dir, agentexec.Request{Version: 1, TaskID: tc.Task.ID, Stage: "probe", Model: "a/b", Mission: "look"})
		if err != nil { return err }
		n := 0
		tc.SystemPrompt = func() string { n++; return fmt.Sprintf("rules #%d for %s", n, tc.Task.Title) }
		tc.BuildSummary = res.Status + " " + res.Stage
		return nil)go");
  ASSERT_EQ(RunStage(s).message(), "");
  EXPECT_EQ(tc.build_summary, "passed probe");
  auto runs = fakes.log.Of("agent.Run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].request->mission, "look");
  ASSERT_TRUE(tc.system_prompt);
  EXPECT_EQ(tc.system_prompt(), "rules #1 for Fix the parser");
  EXPECT_EQ(tc.system_prompt(), "rules #2 for Fix the parser");
  tc.system_prompt = nullptr;
  s = Stage();
  own.reset();
  auto out = logs.Logged("script output");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["script"], ".ostrel/stages/s.go");
  EXPECT_EQ(out[0]["output"], "hello from the stage\n");
}

}  // namespace
}  // namespace ostrel::workflow::wfeval
