#include "internal/workflow/tdd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/environ.h"
#include "base/testsupport/golden.h"
#include "base/testsupport/temp.h"
#include "internal/workflow/workflow_test_fixture.h"

namespace ostrel::workflow {
namespace {

using testing::CallOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Step;

constexpr char kFixRules[] =
    "The repro tests written in the previous stage are the bug's specification. Test files are write-protected in "
    "this stage  --  make them pass by fixing the code they exercise.";
constexpr char kProofHeading[] = "**Proof the repro tests failed before the fix** (commit 1 of this PR):\n\n";

// The repository's tests: every tests/*_test.sh must pass. add() subtracts.
const std::map<std::string, std::string> kRepository = {
    {"lib.sh", "add() { echo $(($1 - $2)); }\n"},
    {"tests/add_test.sh", ". ./lib.sh\ntest \"$(add 0 0)\" = 0\n"},
    {"run_tests.sh", "for t in tests/*_test.sh; do sh \"$t\" || { echo \"FAIL $t\"; exit 1; }; done\necho ok\n"},
};
// A repro whose failure message holds a run of four backticks.
constexpr char kReproTest[] =
    ". ./lib.sh\ngot=$(add 2 2)\ntest \"$got\" = 4 || { echo \"add 2 2: got $got, want 4\" '````'; exit 1; }\n";

class TDDTest : public WorkflowTest {
 protected:
  void SetUpRepository() {
    ASSERT_NO_FATAL_FAILURE(UseGitWorktree(kRepository));
    UseScriptedAgent();
    tc.repo.gate = {{"sh", "-n", "lib.sh"}, {"sh", "run_tests.sh"}};
    tc.repo.test_glob = "*_test.sh";
    tc.cfg.diff_cap_lines = 100;
    fakes.forge.create_pr.Then(std::int64_t{77});
  }

  // Prepares into `scratch`; the agents only say "<stage> done", but the
  // repro stage leaves the file "repro" there and the fix stage removes it.
  void UseFakeAgents() {
    fakes.trees.prepare.Then(Prepared{scratch.path(), kBranch});
    fakes.agent.run.Otherwise([marker = scratch.path() + "/repro"](const agentexec::Request& req) {
      agentexec::Result r = fakes::Echo(req);
      r.summary = req.stage + " done";
      if (req.stage == "repro-tests") std::ofstream(marker) << "";
      if (req.stage == "fix") std::remove(marker.c_str());
      return agentexec::RunOutcome{r, {}};
    });
  }

  void RunTDD(const base::Context& ctx = base::Context::Background()) { workflow::Run(ctx, TDD(), tc); }

  base::testsupport::TempDir scratch;
};

// A defect from issue to pull request: the analysis, a repro that fails under
// the inverted gate, its proof, the repro committed alone, the fix with the
// tests write-protected, and the proof on the pull request.
TEST_F(TDDTest, RedThenGreen) {
  ASSERT_NO_FATAL_FAILURE(SetUpRepository());
  testing::AnswerByRole(
      *agent->provider, {Step({CallOf("a1", "finish", FinishArgs("passed", "add() in lib.sh subtracts."))}, 10)},
      {// repro-tests
       Step({CallOf("w1", "write", WriteArgs("tests/add_repro_test.sh", kReproTest))}, 20),
       Step({CallOf("f1", "finish", FinishArgs("passed", "tests/add_repro_test.sh captures it."))}, 5),
       // fix: the repro cannot be weakened; the code is fixed
       Step({CallOf("w2", "write", WriteArgs("tests/add_repro_test.sh", "exit 0\n", true)),
             CallOf("r1", "read", R"({"path":"lib.sh"})")},
            10),
       Step({CallOf("w3", "write", WriteArgs("lib.sh", "add() { echo $(($1 + $2)); }\n", true))}, 20),
       Step({CallOf("f2", "finish", FinishArgs("passed", "add() subtracted; it adds now. Repro passes."))}, 5)});
  RunTDD();

  EXPECT_EQ(tc.outcome, (Outcome{"pr_open", "PR #77"}));
  EXPECT_EQ(tc.task.park_reason, "");
  EXPECT_THAT(fakes.log.Methods(), ElementsAre("store.Update", "trees.Prepare",                     // prepare
                                               "store.Update",                                      // repo-stages
                                               "store.Update",                                      // baseline: green
                                               "store.Update", "agent.Run",                         // analyse
                                               "store.Update", "agent.Run",                         // repro-tests
                                               "store.Update",                                      // capture-proof
                                               "store.Update", "trees.CommitAll",                   // commit-repro
                                               "store.Update", "agent.Run",                         // fix
                                               "store.Update", "trees.CommitAll", "trees.Push",     // commit-push
                                               "store.Update",                                      // custom-gate
                                               "store.Update", "trees.ChangedLines",                // diff-cap
                                               "store.Update", "forge.CreatePR", "forge.Comment",   // open-pr
                                               "store.Update", "store.Transition", "forge.SetStateLabel"));  // finish

  const std::vector<agentexec::Request> reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].stage, "analyse");
  EXPECT_EQ(reqs[0].workflow, "tdd");
  EXPECT_EQ(reqs[0].model, kPlannerModel);
  EXPECT_TRUE(reqs[0].read_only);
  EXPECT_THAT(reqs[0].gate.commands, IsEmpty());
  EXPECT_EQ(reqs[0].mission, base::testsupport::ReadGoldenFile("internal/workflow/testdata/tdd_analyse.golden"));

  // The repro gate: the test runner, last, must fail; the rest must pass.
  EXPECT_EQ(reqs[1].stage, "repro-tests");
  EXPECT_EQ(reqs[1].model, kBuilderModel);
  EXPECT_FALSE(reqs[1].read_only);
  ASSERT_EQ(reqs[1].gate.commands.size(), 2u);
  EXPECT_FALSE(reqs[1].gate.commands[0].expect_failure);
  EXPECT_EQ(reqs[1].gate.commands[1].argv, (config::Argv{"sh", "run_tests.sh"}));
  EXPECT_TRUE(reqs[1].gate.commands[1].expect_failure);
  EXPECT_EQ(reqs[1].gate.max_consecutive_failures, 3);
  EXPECT_THAT(reqs[1].protection.globs, IsEmpty());
  EXPECT_EQ(reqs[1].extra_rules, "");
  EXPECT_EQ(reqs[1].mission, base::testsupport::ReadGoldenFile("internal/workflow/testdata/tdd_repro.golden"));

  EXPECT_EQ(reqs[2].stage, "fix");
  ASSERT_EQ(reqs[2].gate.commands.size(), 2u);
  EXPECT_FALSE(reqs[2].gate.commands[1].expect_failure);
  EXPECT_EQ(reqs[2].protection.globs, (std::vector<std::string>{"*_test.sh"}));
  EXPECT_EQ(reqs[2].extra_rules, kFixRules);
  EXPECT_EQ(reqs[2].mission, base::testsupport::ReadGoldenFile("internal/workflow/testdata/tdd_fix.golden"));

  // The test commit first, the fix second; the repro survived the fix.
  EXPECT_THAT(CommitMessages(),
              ElementsAre("test: failing repro\n\nRefs #12", "fix: Fix the parser (ostrel)\n\nFixes #12"));
  EXPECT_EQ(*wt->Git({"show", "--name-only", "--format=", "HEAD~1"}), "tests/add_repro_test.sh\n");
  EXPECT_EQ(*wt->Git({"show", "--name-only", "--format=", "HEAD"}), "lib.sh\n");
  EXPECT_EQ(ReadFile("tests/add_repro_test.sh"), kReproTest);

  const std::string proof = "add 2 2: got 0, want 4 ````\nFAIL tests/add_repro_test.sh\n";
  EXPECT_EQ(tc.repro_proof, proof);
  EXPECT_EQ(fakes.log.Of("forge.CreatePR")[0].args,
            (std::vector<std::string>{"acme", "widgets", "Fix the parser (ostrel)", kBranch, "main",
                                      "add() subtracted; it adds now. Repro passes.\n\n---\n*workflow: tdd (failing "
                                      "repro committed first) \u00b7 6 iterations \u00b7 70 tokens*\n\nCloses #12"}));
  // The proof goes on the pull request, fenced by more backticks than it
  // holds in a row.
  EXPECT_EQ(fakes.log.Of("forge.Comment")[0].args,
            (std::vector<std::string>{"acme", "widgets", "77", kProofHeading + ("`````\n" + proof + "\n`````")}));
}

// A repro that already passes proves nothing: the task parks at
// capture-proof, and nothing is committed.
TEST_F(TDDTest, ReproThatPassesIsNotAProof) {
  ASSERT_NO_FATAL_FAILURE(SetUpRepository());
  testing::AnswerByRole(*agent->provider, {Step({CallOf("a1", "finish", FinishArgs("passed", "Maybe lib.sh."))}, 1)},
                        {Step({CallOf("f1", "finish", FinishArgs("passed", "The existing tests cover it."))}, 1)});
  const std::string head = *wt->Git({"rev-parse", "HEAD"});
  RunTDD();

  const std::string reason =
      "stage capture-proof: repro tests unexpectedly pass after commit  --  the bug is not captured";
  EXPECT_EQ(tc.task.park_reason, reason);
  EXPECT_EQ(tc.repro_proof, "");
  EXPECT_THAT(fakes.log.Methods(), Not(::testing::Contains("trees.CommitAll")));
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(*wt->Git({"rev-parse", "HEAD"}), head);
  ASSERT_EQ(fakes.log.Of("store.Transition").size(), 1u);
  EXPECT_EQ(fakes.log.Of("store.Transition")[0].args, (std::vector<std::string>{"7", "running", "parked", reason}));
}

// A repository without a gate: the repro stage runs with an empty gate, then
// no proof can be taken.
TEST_F(TDDTest, NoGateIsRefused) {
  tc.cfg.budgets.gate_max_failures = 3;
  tc.repo.gate = {{}};
  RunTDD();

  EXPECT_EQ(tc.task.park_reason,
            "stage capture-proof: tdd: repo acme/widgets has no gate configured  --  cannot capture repro proof (add "
            "at least one [[repos.gate]] command, with the test runner last)");
  const std::vector<agentexec::Request> reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].gate.commands, IsEmpty());
  EXPECT_EQ(reqs[1].gate.max_consecutive_failures, 0);
  EXPECT_THAT(reqs[1].mission, HasSubstr("EXCEPT (no gate configured) which is required to FAIL"));
  EXPECT_THAT(fakes.log.Methods(), Not(::testing::Contains("trees.CommitAll")));
}

// A chat task over a repository whose last gate entry is empty and whose
// test runner writes more than the proof keeps; the forge refuses the proof.
TEST_F(TDDTest, ChatTaskLongProofAndRefusedComment) {
  UseFakeAgents();
  tc.task.source = "chat";
  tc.repo.ecosystem = "cobol";  // no test glob of its own either
  const config::Argv test = {"sh", "-c", "test -e repro || exit 0; head -c 5000 /dev/zero | tr '\\0' x; exit 1"};
  tc.repo.gate = {{"true"}, test, {}};
  fakes.forge.create_pr.Then(std::int64_t{9});
  fakes.forge.comment.Then(base::Error::New("forge is down"));
  RunTDD();

  EXPECT_EQ(tc.outcome, (Outcome{"pr_open", "PR #9"}));
  const std::vector<agentexec::Request> reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_EQ(reqs[1].gate.commands.size(), 2u);
  EXPECT_EQ(reqs[1].gate.commands[1].argv, test);
  EXPECT_TRUE(reqs[1].gate.commands[1].expect_failure);
  EXPECT_THAT(reqs[1].mission, HasSubstr("EXCEPT sh -c test -e repro || exit 0; head -c 5000"));
  EXPECT_THAT(reqs[2].protection.globs, IsEmpty());

  std::vector<std::string> messages;
  for (const fakes::Call& c : fakes.log.Of("trees.CommitAll")) messages.push_back(c.args[1]);
  EXPECT_THAT(messages, ElementsAre("test: failing repro", "fix: Fix the parser (ostrel)"));
  EXPECT_EQ(fakes.log.Of("forge.CreatePR")[0].args[5],
            "fix done\n\n---\n*workflow: tdd (failing repro committed first) \u00b7 0 iterations \u00b7 0 tokens*");

  const std::string proof = std::string(4000, 'x') + "\n\u2026(truncated)";
  EXPECT_EQ(tc.repro_proof, proof);
  ASSERT_EQ(fakes.log.Of("forge.Comment").size(), 1u);
  EXPECT_EQ(fakes.log.Of("forge.Comment")[0].args,
            (std::vector<std::string>{"acme", "widgets", "9", kProofHeading + ("```\n" + proof + "\n```")}));
  const std::vector<nlohmann::json> warned = logs.Logged("failed to post repro proof");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["err"], "forge is down");
  EXPECT_EQ(warned[0]["level"], "WARN");
}

// A test run cut short by the end of the task is no proof: the run stops as
// interrupted, with nothing committed or recorded as parked.
TEST_F(TDDTest, EndedContextIsNoProof) {
  UseFakeAgents();
  tc.repo.gate = {{"sh", "-c", "test ! -e repro"}};  // green until the repro exists
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  fakes.log.OnCall([cancel = cancel](const fakes::Call& c) {
    if (c.request && c.request->stage == "repro-tests") cancel();
  });
  RunTDD(ctx);

  EXPECT_EQ(tc.task.stage, "capture-proof");
  EXPECT_EQ(tc.repro_proof, "");
  EXPECT_THAT(fakes.log.Methods(), Not(::testing::Contains("trees.CommitAll")));
  EXPECT_THAT(fakes.log.Methods(), Not(::testing::Contains("store.Transition")));
  const std::vector<nlohmann::json> interrupted = logs.Logged("stage interrupted");
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0]["err"], "context canceled");
}

// The proof command runs as every repository command does, in the working
// tree with the default child environment: no variable the worker withholds
// reaches it.
TEST_F(TDDTest, ProofCommandGetsTheDefaultChildEnvironment) {
  UseFakeAgents();
  ASSERT_EQ(setenv("OSTREL_TDD_TEST_API_KEY", "sk-tdd-secret", 1), 0);
  base::WithholdEnv("OSTREL_TDD_TEST_API_KEY");
  tc.repo.gate = {{"sh", "-c", "test -e repro || exit 0; env | grep -e ^PWD= -e OSTREL_TDD; exit 1"}};
  RunTDD();
  unsetenv("OSTREL_TDD_TEST_API_KEY");
  EXPECT_EQ(tc.outcome.status, "pr_open");
  EXPECT_EQ(tc.repro_proof, "PWD=" + scratch.path() + "\n");
}

TEST(TDD, Stages) {
  const Workflow wf = TDD();
  EXPECT_EQ(wf.name, "tdd");
  std::vector<std::string> names;
  for (const Stage& s : wf.stages) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("prepare", "repo-stages", "baseline", "analyse", "repro-tests", "capture-proof",
                                 "commit-repro", "fix", "commit-push", "custom-gate", "diff-cap", "open-pr"));
}

}  // namespace
}  // namespace ostrel::workflow
