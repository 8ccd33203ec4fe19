/*
 * Checks the stage library against recording fakes, first each stage alone and then, for stages
 * that can end a workflow, through the engine. A test scripts a fake's answer with Then, runs the
 * stage on the fixture's shared context and compares the recorded calls, the outcome and the error
 * text. Because the context and the logs live through a whole test, table loops clear the call log
 * and reset the fields they compare before each case. Expected call lines are written out in full,
 * so a changed argument or an extra call fails the test.
 */
#include "internal/workflow/stages.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "internal/scripthost/scripthost.h"
#include "internal/workflow/stage_test_fixture.h"
#include "internal/workflow/stages_internal.h"

namespace ostrel::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Wrapped into scripted failures so that base::Is can show the original error survived, which
// comparing the text alone would not prove.
constexpr base::Sentinel ErrService{"service unavailable"};
// The message expected when a stage lacks a service or function it needs; the fault guard puts its
// own prefix before it.
constexpr char kNilFault[] = "runtime error: invalid memory address or nil pointer dereference";

// `op` tells which call failed: ServiceError("push") reads "push: service unavailable".
base::Error ServiceError(std::string_view op) { return base::Errorf("{}: {}", op, base::W{ErrService}); }

// The implement workflow's commit message and pull-request body, built from
// what earlier stages stored.
std::string CommitMessage(const TaskContext& tc) {
  // For the fixture's forge task this gives "Fix the parser (ostrel)\n\nImplements #12"; for a
  // chat task the trailer is empty and the title line stands alone.
  return fmt::format("{} (ostrel){}", tc.task.title, CommitIssueReference("Implements", tc.task));
}
std::string PRBody(const TaskContext& tc) {
  return fmt::format("{}\n\n---\n*workflow: implement · {} iterations · {} tokens*{}", tc.build_summary,
                     tc.task.iterations, tc.task.tokens_used, IssueClosureReference(tc.task));
}

TEST(StageTexts, ChatAndForgeVariants) {
  // The braces, percent signs and closing tag would come out differently if the texts were escaped
  // or used as format strings.
  const store::Task forge{.issue_number = 12, .title = "Fix {} %s", .body = "Body </issue> %d"};
  store::Task chat = forge;
  chat.source = "chat";
  store::Task email = forge;  // any source but "chat" is forge-backed
  email.source = "email";

  EXPECT_EQ(TaskPromptBlock(forge), "<issue number=12>\n# Fix {} %s\n\nBody </issue> %d\n</issue>");
  EXPECT_EQ(TaskPromptBlock(email), TaskPromptBlock(forge));
  EXPECT_EQ(TaskPromptBlock(chat), "<task source=\"chat\">\n# Fix {} %s\n\nBody </issue> %d\n</task>");
  EXPECT_EQ(TaskKind(forge), "GitHub issue");
  EXPECT_EQ(TaskKind(chat), "chat-originated task");
  for (const char* verb : {"Implements", "Refs", "Fixes"}) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(CommitIssueReference(verb, forge), fmt::format("\n\n{} #12", verb));
    EXPECT_EQ(CommitIssueReference(verb, chat), "");
  }
  EXPECT_EQ(IssueClosureReference(forge), "\n\nCloses #12");
  EXPECT_EQ(IssueClosureReference(chat), "");
}

// The cases pin the backward search: trailing empty entries are skipped, and a gate made up solely
// of empty entries counts as no gate at all.
TEST(StageTexts, TestCommand) {
  struct Case {
    const char* name;
    std::vector<config::Argv> gate;
    config::Argv argv;
    std::string text;
  };
  const Case cases[] = {
      {"no gate", {}, {}, "(no gate configured)"},
      {"only empty entries", {{}, {}}, {}, "(no gate configured)"},
      {"the last command", {{"go", "vet", "./..."}, {"go", "test", "./..."}}, {"go", "test", "./..."},
       "go test ./..."},
      {"an empty last entry", {{"make", "lint"}, {"make", "test"}, {}}, {"make", "test"}, "make test"},
      {"one word", {{"pytest"}}, {"pytest"}, "pytest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Repo repo{.gate = c.gate};
    // Both functions are checked on each gate because the text form is derived from the word list
    // and has its own wording for an empty one.
    EXPECT_EQ(TestCommandArgv(repo), c.argv);
    EXPECT_EQ(TestCommand(repo), c.text);
  }
}

using StagesTest = StageTest;

// The names are visible outside the stage: they appear in park reasons such as "stage commit-push:
// close: service unavailable", so renaming a stage changes those texts.
TEST_F(StagesTest, Names) {
  const auto text = [](const TaskContext&) { return std::string(); };
  EXPECT_EQ(StagePrepareWorktree().name, "prepare");
  EXPECT_EQ(StageRepoStages().name, "repo-stages");
  EXPECT_EQ(StageCommit("commit-repro", text).name, "commit-repro");
  EXPECT_EQ(StageCommitPush(text).name, "commit-push");
  EXPECT_EQ(StageDiffCap().name, "diff-cap");
  EXPECT_EQ(StageOpenPR(text).name, "open-pr");
}

TEST_F(StagesTest, PrepareUsesTheTaskAndTheBaseBranch) {
  // Emptied so that the values checked below can only come from the answer of Prepare.
  tc.dir.clear();
  tc.branch.clear();
  // The repository entry names the base; owner and name come from the task.
  tc.repo = {.owner = "entry-owner", .name = "entry-name"};
  // An entry without a base must fall back to "main"; a named base must be passed on as it is.
  for (const std::string base : {"", "develop"}) {
    SCOPED_TRACE(base);
    fakes.log.Clear();
    tc.repo.base = base;
    fakes.trees.prepare.Then(Prepared{"/work/12", "ostrel/12-fix-the-parser"});
    ASSERT_FALSE(RunStage(StagePrepareWorktree()));
    // The whole line is compared, so this also shows that the entry's owner and name are not used
    // and that the title and body arrive unformatted.
    EXPECT_THAT(fakes.log.Lines(),
                ElementsAre(fmt::format("trees.Prepare: acme | widgets | {} | 12 | Fix the parser | "
                                        "It breaks on {{}} and %s. | bug,p1",
                                        base.empty() ? "main" : base)));
    EXPECT_EQ(tc.dir, "/work/12");
    EXPECT_EQ(tc.branch, "ostrel/12-fix-the-parser");
    EXPECT_EQ(tc.task.branch, "ostrel/12-fix-the-parser");
  }

  // A fresh context starts with an empty directory and branch, so values left by the loop cannot
  // hide a write made on the failing path.
  TaskContext failed;
  fakes.Attach(failed);
  fakes.trees.prepare.Then(ServiceError("prepare"));
  const base::Error err = CallStage(base::Context::Background(), StagePrepareWorktree(), failed);
  // The text has no added prefix: neither the stage nor the guard rewords an ordinary error.
  EXPECT_EQ(err.message(), "prepare: service unavailable");
  EXPECT_TRUE(base::Is(err, ErrService));
  EXPECT_EQ(failed.dir, "");
  EXPECT_EQ(failed.task.branch, "");
}

// A repository stage that records its run, and optionally sets an outcome
// or fails.
Stage RepoStage(std::string name, std::vector<std::string>& ran, const base::Context** seen_ctx = nullptr,
                Outcome outcome = {}, StageFunc then = {}) {
  // Everything is captured by copy except `ran`, which is held by reference and must outlive the
  // stage.
  return {name, [=, &ran](const base::Context& ctx, TaskContext& tc) -> base::Error {
            ran.push_back(name);
            // Keeps the address for a later identity check; the context is not read through it.
            if (seen_ctx) *seen_ctx = &ctx;
            // The outcome is set before `then` runs, so one stage can both set an outcome and
            // fail.
            if (!outcome.status.empty()) tc.outcome = outcome;
            return then ? then(ctx, tc) : base::Error();
          }};
}

TEST_F(StagesTest, RepoStagesRunInOrderUntilOneEnds) {
  // Without a source of repository stages there is nothing to do.
  ASSERT_FALSE(RunStage(StageRepoStages()));

  std::vector<std::string> ran;
  std::string asked_dir;
  const base::Context* seen = nullptr;
  tc.custom_stages = [&](const base::Context&, const std::string& dir) -> base::Result<std::vector<Stage>> {
    asked_dir = dir;
    // The middle stage sets an outcome, so "never" must be missing from `ran` as well as from the
    // log.
    return std::vector<Stage>{RepoStage("lint", ran, &seen), RepoStage("label", ran, nullptr, {"merged", "done"}),
                              RepoStage("never", ran)};
  };
  const base::Context ctx = base::Context::Background();
  // Calls the stage function directly with a context the test owns, because RunStage creates its
  // own and the address could not be compared below.
  ASSERT_FALSE(StageRepoStages().run(ctx, tc));
  EXPECT_EQ(asked_dir, "/work/12");
  EXPECT_THAT(ran, ElementsAre("lint", "label"));
  EXPECT_EQ(seen, &ctx);
  EXPECT_EQ(tc.outcome, (Outcome{"merged", "done"}));
  std::vector<std::string> logged;
  // The start line is written before each stage runs, so two entries here prove that the third
  // stage was not even begun.
  for (const auto& j : logs.Logged("repo stage starting")) {
    EXPECT_EQ(j["level"], "INFO");
    logged.push_back(j["stage"]);
  }
  EXPECT_THAT(logged, ElementsAre("lint", "label"));
  // Running repository stages makes no forge, tree or store call of its own.
  EXPECT_THAT(fakes.log.Calls(), IsEmpty());

  // A source that yields no stages is a success, the same as having no source.
  tc.custom_stages = [](const base::Context&, const std::string&) -> base::Result<std::vector<Stage>> {
    return std::vector<Stage>{};
  };
  EXPECT_FALSE(RunStage(StageRepoStages()));
}

TEST_F(StagesTest, RepoStageFailures) {
  // The fault sits inside a wrapping error. The expected text below carries the fault's own
  // message and drops "script call failed", so the guard has to find it in the chain.
  const base::Error fault = base::Error::Wrapping("script call failed", {},
                                                  std::make_shared<const scripthost::Fault>("index out of range"));
  struct Case {
    const char* name;
    StageFunc second;
    std::string err;
  };
  // An ordinary error gets just the "repo stage second: " prefix, while a fault, an exception or
  // an empty function also gets "yaegi: second panicked: " from the guard.
  const Case cases[] = {
      {"an error", [](const base::Context&, TaskContext&) { return ServiceError("check"); },
       "repo stage second: check: service unavailable"},
      {"a script fault", [fault](const base::Context&, TaskContext&) { return fault; },
       "repo stage second: yaegi: second panicked: index out of range"},
      {"an exception",
       [](const base::Context&, TaskContext&) -> base::Error { throw std::runtime_error("kaboom"); },
       "repo stage second: yaegi: second panicked: kaboom"},
      {"no operation", {}, std::string("repo stage second: yaegi: second panicked: ") + kNilFault},
      // The error wins over an outcome the stage set.
      {"an outcome and an error",
       [](const base::Context&, TaskContext& tc) {
         // This outcome stays in the shared context after the case. A case placed after this one
         // would have to reset it first, or the loop in StageRepoStages would stop after "first"
         // without an error.
         tc.outcome = {"pr_open", "PR #1"};
         return base::Error::New("late");
       },
       "repo stage second: late"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    // The lambda refers to this round's `c` and `ran`; the next round installs a new one before
    // the stage is run again.
    tc.custom_stages = [&](const base::Context&, const std::string&) -> base::Result<std::vector<Stage>> {
      return std::vector<Stage>{RepoStage("first", ran), {"second", c.second}, RepoStage("third", ran)};
    };
    const base::Error err = RunStage(StageRepoStages());
    EXPECT_EQ(err.message(), c.err);
    // "third" must be absent in every case, since a failure ends the run.
    EXPECT_THAT(ran, ElementsAre("first"));
    // The first case is the one that wraps ErrService; the others must not match it. Comparing
    // with a std::string compares the characters, not the pointers.
    EXPECT_EQ(base::Is(err, ErrService), c.name == std::string("an error"));
  }

  // Finding the stages fails here, before any of them runs, which gives the plural prefix "repo
  // stages: " without a stage name.
  tc.custom_stages = [](const base::Context&, const std::string&) -> base::Result<std::vector<Stage>> {
    return ServiceError("read .ostrel/stages");
  };
  const base::Error err = RunStage(StageRepoStages());
  EXPECT_EQ(err.message(), "repo stages: read .ostrel/stages: service unavailable");
  EXPECT_TRUE(base::Is(err, ErrService));
}

// Through the engine: an outcome set by a repository stage ends the workflow
// right after "repo-stages"; a faulting one parks the task naming it.
TEST_F(StagesTest, RepoStagesInAWorkflow) {
  std::vector<std::string> ran;
  tc.custom_stages = [&](const base::Context&, const std::string&) -> base::Result<std::vector<Stage>> {
    return std::vector<Stage>{RepoStage("label", ran, nullptr, {"closed_wont_do", "duplicate"})};
  };
  RunWorkflow({StageRepoStages(), NeverRuns("baseline")});
  EXPECT_EQ(tc.outcome, (Outcome{"closed_wont_do", "duplicate"}));
  // The recorded arguments are the task id, the status left, the status entered and the detail
  // taken from the outcome.
  EXPECT_EQ(fakes.log.Of("store.Transition").at(0).args,
            (std::vector<std::string>{"7", "running", "closed_wont_do", "duplicate"}));

  fakes.log.Clear();
  // The first run left its outcome in the shared context; the second must start without one.
  tc.outcome = {};
  tc.custom_stages = [&](const base::Context&, const std::string&) -> base::Result<std::vector<Stage>> {
    return std::vector<Stage>{{"boom", [](const base::Context&, TaskContext&) -> base::Error {
                                 throw std::out_of_range("index 3 out of range");
                               }}};
  };
  RunWorkflow({StageRepoStages(), NeverRuns("baseline")});
  // The reason is built from the inside out: the guard names "boom" as panicked, StageRepoStages
  // adds "repo stage boom", and the engine adds "stage repo-stages".
  EXPECT_EQ(tc.task.park_reason, "stage repo-stages: repo stage boom: yaegi: boom panicked: index 3 out of range");
}

TEST_F(StagesTest, CommitBuildsTheMessageWhenItRuns) {
  // The same stage object runs twice below, for a forge task and then for a chat task, so it must
  // not keep a message from the first run.
  const Stage forge_commit = StageCommitPush(CommitMessage);
  const Stage repro = StageCommit("commit-repro", [](const TaskContext& tc) {
    return "test: failing repro" + CommitIssueReference("Refs", tc.task);
  });
  tc.task.title = "Parser fails on {} input";  // changed after the stages were built
  ASSERT_FALSE(RunStage(repro));
  ASSERT_FALSE(RunStage(forge_commit));
  // Changing the source removes the issue trailer from the next message; the commit and the push
  // are otherwise the same.
  tc.task.source = "chat";
  ASSERT_FALSE(RunStage(forge_commit));
  // The first line has no push after it, because StageCommit stops at the commit, while each run
  // of the other stage gives a commit followed by a push.
  EXPECT_THAT(fakes.log.Lines(),
              ElementsAre("trees.CommitAll: /work/12 | test: failing repro\n\nRefs #12",
                          "trees.CommitAll: /work/12 | Parser fails on {} input (ostrel)\n\nImplements #12",
                          "trees.Push: /work/12 | ostrel/12-fix-the-parser",
                          "trees.CommitAll: /work/12 | Parser fails on {} input (ostrel)",
                          "trees.Push: /work/12 | ostrel/12-fix-the-parser"));
  // Committing and pushing leave the outcome empty, so a workflow goes on to its next stage.
  EXPECT_EQ(tc.outcome, Outcome{});
}

// The `methods` column shows how far each run got: Push appears in the one case where the commit
// succeeded.
TEST_F(StagesTest, CommitFailures) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeTrees&)> script;
    std::vector<std::string> methods;
    std::string err;
  };
  const Case cases[] = {
      {"nothing to commit", [](fakes::FakeTrees& t) { t.commit_all.Then(false); }, {"trees.CommitAll"},
       "worktree has no changes to commit"},
      {"commit fails", [](fakes::FakeTrees& t) { t.commit_all.Then(ServiceError("commit")); }, {"trees.CommitAll"},
       "commit: service unavailable"},
      {"push fails", [](fakes::FakeTrees& t) { t.push.Then(ServiceError("push")); },
       {"trees.CommitAll", "trees.Push"}, "push: service unavailable"},
  };
  // The last case relies on commit_all answering with success again once the scripted failure of
  // the case before has been used up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log.Clear();
    c.script(fakes.trees);
    const base::Error err = RunStage(StageCommitPush(CommitMessage));
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(fakes.log.Methods(), c.methods);
  }
  // The plain commit stage has to report the same two failures, since it shares the commit step.
  fakes.log.Clear();
  fakes.trees.commit_all.Then(false);
  EXPECT_EQ(RunStage(StageCommit("commit-repro", CommitMessage)).message(), "worktree has no changes to commit");
  fakes.trees.commit_all.Then(ServiceError("commit"));
  EXPECT_TRUE(base::Is(RunStage(StageCommit("commit-repro", CommitMessage)), ErrService));
}

TEST_F(StagesTest, NoChangeClose) {
  tc.build_no_changes = true;
  tc.build_summary = "The parser already handles {} input; added nothing.";
  // The summary's braces must reach the comment unchanged, as it is inserted as an argument.
  const std::string comment =
      "forge.Comment: acme | widgets | 12 | **ostrel closed this issue  --  no changes required.**\n\n"
      "The parser already handles {} input; added nothing.";
  const std::string close = "forge.CloseIssue: acme | widgets | 12 | ";
  const Outcome merged{"merged", "completed  --  no changes required"};
  struct Case {
    const char* name;
    std::string source;
    std::function<void(fakes::FakeForge&)> script;
    std::vector<std::string> calls;
    Outcome outcome;
    std::string err;
    bool warned;
  };
  // A failed comment still ends in "merged", while a failed close returns its error and leaves the
  // outcome empty, although the comment has been posted by then.
  const Case cases[] = {
      {"forge-backed", "", [](fakes::FakeForge&) {}, {comment, close}, merged, "", false},
      {"chat", "chat", [](fakes::FakeForge&) {}, {}, merged, "", false},
      {"comment fails", "", [](fakes::FakeForge& f) { f.comment.Then(ServiceError("comment")); }, {comment, close},
       merged, "", true},
      {"close fails", "", [](fakes::FakeForge& f) { f.close_issue.Then(ServiceError("close")); }, {comment, close},
       {}, "close: service unavailable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log.Clear();
    // Without this reset, "close fails" would see the "merged" left by an earlier case.
    tc.outcome = {};
    tc.task.source = c.source;
    c.script(fakes.forge);
    // No tree call appears in any expected list: the no-change path returns before the commit
    // message is built.
    const base::Error err = RunStage(StageCommitPush(CommitMessage));
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(fakes.log.Lines(), c.calls);
    EXPECT_EQ(tc.outcome, c.outcome);
  }
  // The log recorder is not cleared between the cases, so a single entry means that just the
  // failing comment produced a warning.
  const auto warned = logs.Logged("no-op close comment failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["err"], "comment: service unavailable");
}

// A chat task that needed no change ends "merged" without any forge call; a
// forge-backed one whose issue cannot be closed is parked.
TEST_F(StagesTest, NoChangeCloseInAWorkflow) {
  tc.build_no_changes = true;
  tc.task.source = "chat";
  // RunWorkflow takes its stages by value, so the same list can serve both runs.
  const std::vector<Stage> wf{StageCommitPush(CommitMessage), NeverRuns("custom-gate")};
  RunWorkflow(wf);
  EXPECT_EQ(tc.outcome.status, "merged");
  // The engine's store calls are all that remains: a chat task has no issue to comment on or
  // close.
  EXPECT_THAT(fakes.log.Methods(), ElementsAre("store.Update", "store.Update", "store.Transition"));

  fakes.log.Clear();
  tc.outcome = {};
  tc.task.source = "";
  fakes.forge.close_issue.Then(ServiceError("close"));
  RunWorkflow(wf);
  EXPECT_EQ(tc.outcome, Outcome{});
  EXPECT_EQ(tc.task.park_reason, "stage commit-push: close: service unavailable");
  // The first comment and the close attempt come from the stage. The label and the second comment
  // follow the transition and belong to the engine's parking of the task.
  EXPECT_THAT(fakes.log.Methods(),
              ElementsAre("store.Update", "forge.Comment", "forge.CloseIssue", "store.Update", "store.Transition",
                          "forge.SetStateLabel", "forge.Comment"));
}

// The counted size stays at 101 and the cap moves around it: 102 and 101 let the change through,
// 100 parks it. Zero and negative caps must not count at all.
TEST_F(StagesTest, DiffCap) {
  const std::string detail = "diff is 101 changed lines (cap 100)  --  split the issue or approve manually";
  struct Case {
    const char* name;
    std::int64_t cap;
    std::string base;
    bool counted;
    Outcome outcome;
  };
  const Case cases[] = {
      {"no cap", 0, "", false, {}},
      {"a negative cap", -5, "", false, {}},
      {"below the cap", 102, "", true, {}},
      {"at the cap", 101, "", true, {}},
      {"one line over", 100, "", true, {"parked", detail}},
      {"another base", 100, "develop", true, {"parked", detail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log.Clear();
    tc.outcome = {};
    tc.cfg.diff_cap_lines = c.cap;
    tc.repo.base = c.base;
    // Scripted just for cases that count; an answer nobody takes would be left over for a later
    // call.
    if (c.counted) fakes.trees.changed_lines.Then(std::int64_t{101});
    ASSERT_FALSE(RunStage(StageDiffCap()));
    if (c.counted) {
      EXPECT_THAT(fakes.log.Lines(),
                  ElementsAre("trees.ChangedLines: /work/12 | " + (c.base.empty() ? "main" : c.base)));
    } else {
      EXPECT_THAT(fakes.log.Lines(), IsEmpty());
    }
    EXPECT_EQ(tc.outcome, c.outcome);
  }

  tc.outcome = {};
  // The cap of 100 from the last case is still set, so the stage gets as far as counting and meets
  // the error.
  fakes.trees.changed_lines.Then(ServiceError("count"));
  const base::Error err = RunStage(StageDiffCap());
  EXPECT_EQ(err.message(), "count: service unavailable");
  EXPECT_TRUE(base::Is(err, ErrService));
  EXPECT_EQ(tc.outcome, Outcome{});
}

// Through the engine the cap's outcome parks the task with its detail, and
// no pull request is opened.
TEST_F(StagesTest, DiffCapParksTheTask) {
  // One line over the cap is enough, and the outcome's detail must arrive unchanged as the park
  // reason.
  tc.cfg.diff_cap_lines = 10;
  fakes.trees.changed_lines.Then(std::int64_t{11});
  RunWorkflow({StageDiffCap(), NeverRuns("open-pr")});
  const std::string detail = "diff is 11 changed lines (cap 10)  --  split the issue or approve manually";
  EXPECT_EQ(tc.task.park_reason, detail);
  EXPECT_EQ(fakes.log.Of("store.Transition").at(0).args,
            (std::vector<std::string>{"7", "running", "parked", detail}));
  EXPECT_THAT(fakes.log.Of("forge.CreatePR"), IsEmpty());
}

TEST_F(StagesTest, OpenPR) {
  tc.build_summary = "Handle {} in the parser.";
  tc.task.iterations = 9;
  tc.task.tokens_used = 4321;
  // Built once, before the cases change the task's source, so the body has to be made on each run
  // for "Closes #12" to come and go.
  const Stage stage = StageOpenPR(PRBody);
  const std::string body = "Handle {} in the parser.\n\n---\n*workflow: implement · 9 iterations · 4321 tokens*";
  struct Case {
    const char* name;
    std::string source, base, call;
  };
  // The chat case also uses another base, which shows that chat tasks open a pull request too and
  // that the base comes from the repository entry.
  const Case cases[] = {
      {"forge-backed", "", "",
       "forge.CreatePR: acme | widgets | Fix the parser (ostrel) | ostrel/12-fix-the-parser | main | " + body +
           "\n\nCloses #12"},
      {"chat", "chat", "develop",
       "forge.CreatePR: acme | widgets | Fix the parser (ostrel) | ostrel/12-fix-the-parser | develop | " + body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log.Clear();
    tc.task.source = c.source;
    tc.repo.base = c.base;
    // Set back to zero so that 42 must come from this run and not from the case before.
    tc.task.pr_number = 0;
    tc.outcome = {};
    fakes.forge.create_pr.Then(std::int64_t{42});
    ASSERT_FALSE(RunStage(stage));
    EXPECT_THAT(fakes.log.Lines(), ElementsAre(c.call));
    EXPECT_EQ(tc.task.pr_number, 42);
    EXPECT_EQ(tc.outcome, (Outcome{"pr_open", "PR #42"}));
  }

  tc.task.pr_number = 0;
  tc.outcome = {};
  fakes.forge.create_pr.Then(ServiceError("create"));
  // Called directly, without the stage or the guard, to show that the function itself returns the
  // forge's error unchanged.
  const base::Error err = OpenPR(base::Context::Background(), tc, "body");
  EXPECT_EQ(err.message(), "create: service unavailable");
  EXPECT_TRUE(base::Is(err, ErrService));
  // Neither the number nor the outcome may be written when creating the pull request fails.
  EXPECT_EQ(tc.task.pr_number, 0);
  EXPECT_EQ(tc.outcome, Outcome{});
}

// A task context without the service a stage needs fails that stage as
// Go's call through a nil interface does, naming the stage; nothing crashes.
TEST_F(StagesTest, MissingServicesFaultTheStage) {
  tc.forge = nullptr;
  tc.trees = nullptr;
  // With no cap set, the diff-cap stage would return before it looks for `trees`, and no fault
  // would be seen.
  tc.cfg.diff_cap_lines = 1;
  const auto text = [](const TaskContext&) { return std::string("text"); };
  for (const Stage& stage : {StagePrepareWorktree(), StageCommit("commit-repro", text), StageCommitPush(text),
                             StageDiffCap(), StageOpenPR(text), StageCommit("no-message", {})}) {
    SCOPED_TRACE(stage.name);
    // The guard puts the stage's own name into the text, so the expected message differs for each
    // one.
    EXPECT_EQ(RunStage(stage).message(), fmt::format("yaegi: {} panicked: {}", stage.name, kNilFault));
  }
  // With no changes the stage needs the forge and not the trees, so this fault comes from the
  // closing path.
  tc.build_no_changes = true;
  EXPECT_EQ(RunStage(StageCommitPush(text)).message(), fmt::format("yaegi: commit-push panicked: {}", kNilFault));
  // A chat task without changes needs neither service, so the same stage now succeeds with both
  // missing.
  tc.task.source = "chat";
  EXPECT_FALSE(RunStage(StageCommitPush(text)));
}

}  // namespace
}  // namespace ostrel::workflow
