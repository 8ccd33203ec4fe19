/*
 * Runs the implement workflow end to end against recorded fakes and checks its outcome, its
 * service calls and the texts it produces. The tests that call SetUpRepository use a real git
 * worktree and a scripted agent, so files, commits and gate commands are real there. The others
 * queue finished agent results on fakes.agent.run, which is enough to test how the hooks react.
 * Both kinds act on the fixture's shared tc, so a test must change the task and queue its answers
 * before it calls RunImplement.
 */
#include "internal/workflow/implement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testsupport/golden.h"
#include "internal/workflow/workflow_test_fixture.h"

namespace ostrel::workflow {
namespace {

using testing::CallOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Step;

// Written out again because the original sits in an unnamed namespace in implement.cc; a change of
// wording there fails the comparison until this copy follows.
constexpr char kBuildRules[] =
    "Files matching the repository's protected suffixes (e.g. generated code) are write-blocked  --  edit their "
    "sources instead; the gate regenerates them.";
// Only the fixed opening of the comment; the test appends the plan to it, which shows that the
// plan arrives unaltered.
constexpr char kPlanComment[] =
    "**ostrel's plan** (review now if you want to veto  --  building starts immediately):\n\n";
// The plan the planner writes: text with formatting directives in it.
constexpr char kPlan[] = "Touch greet.txt {0} %s %d; 100% scoped.";

// Leaves the repository setup to each test, since those that queue agent results directly do not
// need it.
class ImplementTest : public WorkflowTest {
 protected:
  // A repository whose gate wants greet.txt, once it exists, to say hello.
  void SetUpRepository() {
    // The script passes while greet.txt is missing, so the baseline is green before the builder
    // starts. Once the file exists, one whole line must equal "hello". The macro is needed because
    // a fatal failure inside a helper returns only from that helper.
    ASSERT_NO_FATAL_FAILURE(UseGitWorktree(
        {{"README.md", "widgets\n"}, {"check.sh", "test ! -e greet.txt || grep -qx hello greet.txt\n"}}));
    UseScriptedAgent();
    tc.repo.gate = {{"sh", "check.sh"}};
    // Expected again in the builder's request, and expected to be missing from the planner's.
    tc.repo.protect = {".pb.go"};
    tc.cfg.diff_cap_lines = 1;  // the change is exactly one line
    // The number comes back in the outcome text "PR #41" and in tc.task.pr_number.
    fakes.forge.create_pr.Then(std::int64_t{41});
  }

  // The qualified name is needed: testing::Test has a member called Run, which would hide the
  // namespace function inside this class.
  void RunImplement(const base::Context& ctx = base::Context::Background()) { workflow::Run(ctx, Implement(), tc); }
};

// A forge-backed task from issue to pull request: every service call in
// order, the texts people read, the commit in the real clone.
TEST_F(ImplementTest, ChangeBecomesAPullRequest) {
  ASSERT_NO_FATAL_FAILURE(SetUpRepository());
  // The braces and percent signs would break or alter the prompt if this text were ever used as a
  // format string.
  tc.task.plan = "Approved: 100% of {cases} %s";  // requirements delivered earlier
  // The planner takes one step and the builder two, with 10, 20 and 5 tokens. The pull request
  // body below must therefore report 3 iterations and 35 tokens.
  testing::AnswerByRole(*agent->provider, {Step({CallOf("f1", "finish", FinishArgs("passed", kPlan))}, 10)},
                        {Step({CallOf("w1", "write", WriteArgs("greet.txt", "hello\n"))}, 20),
                         Step({CallOf("f2", "finish", FinishArgs("passed", "Added greet.txt."))}, 5)});
  // The hour is far longer than the run needs. It is there so that calls made under the run's
  // context show a remaining time, which tells them apart from the plan comment.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  RunImplement(ctx);
  cancel();

  EXPECT_EQ(tc.outcome, (Outcome{"pr_open", "PR #41"}));
  EXPECT_EQ(tc.task.park_reason, "");
  // ElementsAre demands the exact sequence, so an added, dropped or moved service call fails here.
  // Each stage opens with a store.Update, and the green baseline and the custom gate record
  // nothing more.
  EXPECT_THAT(fakes.log.Methods(), ElementsAre("store.Update", "trees.Prepare",                     // prepare
                                               "store.Update",                                      // repo-stages
                                               "store.Update",                                      // baseline: green
                                               "store.Update", "agent.Run", "forge.Comment",        // plan
                                               "store.Update", "agent.Run",                         // build
                                               "store.Update", "trees.CommitAll", "trees.Push",     // commit-push
                                               "store.Update",                                      // custom-gate
                                               "store.Update", "trees.ChangedLines",                // diff-cap
                                               "store.Update", "forge.CreatePR",                    // open-pr
                                               "store.Update", "store.Transition", "forge.SetStateLabel"));  // finish

  const std::vector<agentexec::Request> reqs = Requests();
  // Fatal, because the checks below index both requests.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].stage, "plan");
  EXPECT_EQ(reqs[0].workflow, "implement");
  EXPECT_EQ(reqs[0].model, kPlannerModel);
  EXPECT_TRUE(reqs[0].read_only);
  // A read-only run cannot change files, so the plan stage sets neither a gate nor extra rules.
  EXPECT_THAT(reqs[0].gate.commands, IsEmpty());
  EXPECT_THAT(reqs[0].protection.suffixes, IsEmpty());
  EXPECT_EQ(reqs[0].extra_rules, "");
  // The golden file holds the whole prompt, including the approved text with its braces, so any
  // rewording of PlanMission must be carried into it.
  EXPECT_EQ(reqs[0].mission, base::testsupport::ReadGoldenFile("internal/workflow/testdata/implement_plan.golden"));
  EXPECT_EQ(reqs[1].stage, "build");
  EXPECT_EQ(reqs[1].model, kBuilderModel);
  EXPECT_FALSE(reqs[1].read_only);
  ASSERT_EQ(reqs[1].gate.commands.size(), 1u);
  EXPECT_EQ(reqs[1].gate.commands[0].argv, (config::Argv{"sh", "check.sh"}));
  EXPECT_FALSE(reqs[1].gate.commands[0].expect_failure);
  EXPECT_EQ(reqs[1].gate.max_consecutive_failures, 3);
  EXPECT_EQ(reqs[1].protection.suffixes, (std::vector<std::string>{".pb.go"}));
  EXPECT_EQ(reqs[1].extra_rules, kBuildRules);
  // Here the plan with "{0} %s %d" must appear letter for letter, as BuildMission passes it as an
  // argument and not as a format.
  EXPECT_EQ(reqs[1].mission, base::testsupport::ReadGoldenFile("internal/workflow/testdata/implement_build.golden"));

  // The plan replaced the requirements and was posted at once, outside the
  // run's deadline: only the forge client's own time-out bounds it.
  EXPECT_EQ(tc.task.plan, kPlan);
  const fakes::Call comment = fakes.log.Of("forge.Comment")[0];
  EXPECT_EQ(comment.args, (std::vector<std::string>{"acme", "widgets", "12", kPlanComment + std::string(kPlan)}));
  EXPECT_FALSE(comment.ctx_remaining.has_value());
  // The counterpart to the check above: this call does carry the run's deadline, so the missing
  // one belongs to PlanHook's background context and not to the recorder.
  EXPECT_TRUE(fakes.log.Of("forge.CreatePR")[0].ctx_remaining.has_value());

  EXPECT_EQ(ReadFile("greet.txt"), "hello\n");
  // Read from the real repository, so this covers CommitMessage together with the commit itself.
  EXPECT_THAT(CommitMessages(), ElementsAre("Fix the parser (ostrel)\n\nImplements #12"));
  EXPECT_EQ(wt->trees.ChangedFiles(base::Context::Background(), wt->dir, "main").value(),
            (std::vector<std::string>{"greet.txt"}));
  EXPECT_EQ(fakes.log.Of("trees.Push")[0].args, (std::vector<std::string>{wt->dir, kBranch}));
  // The body joins the builder's summary, the totals of both agents and the closing reference, in
  // the order PRBody formats them.
  EXPECT_EQ(fakes.log.Of("forge.CreatePR")[0].args,
            (std::vector<std::string>{"acme", "widgets", "Fix the parser (ostrel)", kBranch, "main",
                                      "Added greet.txt.\n\n---\n*workflow: implement \u00b7 3 iterations \u00b7 35 "
                                      "tokens*\n\nCloses #12"}));
  EXPECT_EQ(fakes.log.Of("store.Transition")[0].args, (std::vector<std::string>{"7", "running", "pr_open", "PR #41"}));
  EXPECT_EQ(tc.task.pr_number, 41);
  EXPECT_EQ(tc.task.branch, kBranch);
}

// A chat task: no plan comment, no issue reference in the commit or the
// body, and still a pull request.
TEST_F(ImplementTest, ChatTaskHasNoIssueTexts) {
  ASSERT_NO_FATAL_FAILURE(SetUpRepository());
  // With this source PlanHook returns before it posts, yet the plan must still reach the builder,
  // as the second request shows.
  tc.task.source = "chat";
  // The builder makes both calls in a single step, so it counts as one iteration. With the
  // planner's step that gives 2 iterations and 1 + 2 = 3 tokens.
  testing::AnswerByRole(*agent->provider, {Step({CallOf("f1", "finish", FinishArgs("passed", "Write greet.txt."))}, 1)},
                        {Step({CallOf("w1", "write", WriteArgs("greet.txt", "hello\n")),
                               CallOf("f2", "finish", FinishArgs("passed", "Greets."))},
                              2)});
  RunImplement();

  EXPECT_EQ(tc.outcome, (Outcome{"pr_open", "PR #41"}));
  EXPECT_THAT(fakes.log.Methods(), Not(::testing::Contains("forge.Comment")));
  EXPECT_THAT(fakes.log.Methods(), Not(::testing::Contains("forge.SetStateLabel")));
  const std::vector<agentexec::Request> reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].mission, HasSubstr("plan for this chat-originated task on the repository acme/widgets.\n\n"
                                         "<task source=\"chat\">\n# Fix the parser\n"));
  // The block is written only when the task already holds a plan, and here none was delivered.
  EXPECT_THAT(reqs[0].mission, Not(HasSubstr("approved_prd")));
  EXPECT_THAT(reqs[1].mission, HasSubstr("<plan>\nWrite greet.txt.\n</plan>"));
  EXPECT_THAT(CommitMessages(), ElementsAre("Fix the parser (ostrel)"));
  // The body is the sixth argument of the call. It ends at the totals, because a chat task has no
  // issue to close.
  EXPECT_EQ(fakes.log.Of("forge.CreatePR")[0].args[5],
            "Greets.\n\n---\n*workflow: implement \u00b7 2 iterations \u00b7 3 tokens*");
}

// A build that passes without changing a file: the issue is closed with the
// no-change comment, nothing is committed, pushed, gated or offered.
TEST_F(ImplementTest, NoChangeClosesTheIssue) {
  ASSERT_NO_FATAL_FAILURE(SetUpRepository());
  // Remembered so that the last check can show that the branch did not move.
  base::Result<std::string> head = wt->Git({"rev-parse", "HEAD"});
  ASSERT_TRUE(head.ok());
  // The builder finishes without a write call, so its change list is empty and BuildHook sets
  // build_no_changes.
  testing::AnswerByRole(
      *agent->provider, {Step({CallOf("f1", "finish", FinishArgs("passed", "Check greetings."))}, 1)},
      {Step({CallOf("f2", "finish", FinishArgs("passed", "Already greets; nothing to change."))}, 1)});
  RunImplement();

  EXPECT_EQ(tc.outcome, (Outcome{"merged", "completed  --  no changes required"}));
  EXPECT_TRUE(tc.build_no_changes);
  // Commit-push comments on the issue and closes it in place of trees.CommitAll and trees.Push,
  // and the three stages after it leave no calls. Only the finishing calls follow.
  EXPECT_THAT(fakes.log.Methods(), ElementsAre("store.Update", "trees.Prepare", "store.Update", "store.Update",  //
                                               "store.Update", "agent.Run", "forge.Comment",                     // plan
                                               "store.Update", "agent.Run",                          // build
                                               "store.Update", "forge.Comment", "forge.CloseIssue",  // commit-push
                                               "store.Update", "store.Transition", "forge.SetStateLabel"));
  // Two comments are expected: index 0 is the plan and index 1 the closing note, which carries the
  // builder's summary.
  const std::vector<fakes::Call> comments = fakes.log.Of("forge.Comment");
  EXPECT_EQ(comments[1].args[3],
            "**ostrel closed this issue  --  no changes required.**\n\n"
            "Already greets; nothing to change.");
  EXPECT_EQ(fakes.log.Of("forge.CloseIssue")[0].args, (std::vector<std::string>{"acme", "widgets", "12", ""}));
  EXPECT_EQ(fakes.log.Of("store.Transition")[0].args[2], "merged");
  EXPECT_EQ(fakes.log.Of("forge.SetStateLabel")[0].args[3], "");
  EXPECT_EQ(*wt->Git({"rev-parse", "HEAD"}), *head);
}

// A blocked planner parks the task at "plan": nothing is built.
TEST_F(ImplementTest, BlockedPlannerParksAtPlan) {
  // Only one answer is queued, and the single recorded request below proves that the builder was
  // never started.
  fakes.agent.run.Then([](const agentexec::Request& req) {
    agentexec::Result r = fakes::Echo(req, "blocked");
    // The stop reason and the summary both end up in the park reason, the former in brackets.
    r.stop_reason = "model_blocked";
    r.summary = "Too vague to plan.";
    return agentexec::RunOutcome{r, {}};
  });
  RunImplement();
  EXPECT_EQ(tc.task.park_reason, "stage plan: agent blocked (model_blocked): Too vague to plan.");
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_THAT(fakes.log.Methods(), Not(::testing::Contains("trees.CommitAll")));
}

// A plan comment the forge refuses is only a warning: building goes on.
TEST_F(ImplementTest, PlanCommentFailureIsOnlyAWarning) {
  // Queued answers are used in order: this one serves the planner, the next one the builder.
  fakes.agent.run.Then([](const agentexec::Request& req) {
    agentexec::Result r = fakes::Echo(req);
    r.summary = "The plan.";
    return agentexec::RunOutcome{r, {}};
  });
  fakes.agent.run.Then([](const agentexec::Request& req) {
    agentexec::Result r = fakes::Echo(req);
    // Without a changed file a passing build would count as needing no changes, and the run would
    // not reach "pr_open".
    r.changes = {"greet.txt"};
    return agentexec::RunOutcome{r, {}};
  });
  // Meets the first comment of the run, which is the one PlanHook posts.
  fakes.forge.comment.Then(base::Error::New("forge is down"));
  RunImplement();
  EXPECT_EQ(tc.outcome.status, "pr_open");
  // The plan is kept although posting it failed, because PlanHook stores it first.
  EXPECT_EQ(tc.task.plan, "The plan.");
  const std::vector<nlohmann::json> warned = logs.Logged("failed to post plan comment");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["err"], "forge is down");
  EXPECT_EQ(warned[0]["level"], "WARN");
}

// Needs no fixture: building the workflow only stores callbacks, and none of them runs until a
// task does.
TEST(Implement, Stages) {
  const Workflow wf = Implement();
  EXPECT_EQ(wf.name, "implement");
  std::vector<std::string> names;
  for (const Stage& s : wf.stages) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("prepare", "repo-stages", "baseline", "plan", "build", "commit-push", "custom-gate",
                                 "diff-cap", "open-pr"));
}

}  // namespace
}  // namespace ostrel::workflow
