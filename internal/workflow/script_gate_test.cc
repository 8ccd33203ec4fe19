#include "internal/workflow/script_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fmt/format.h>

#include "base/repo_file.h"
#include "base/testsupport/temp.h"
#include "internal/workflow/stage_test_fixture.h"

namespace ostrel::workflow {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr base::Sentinel ErrService{"service unavailable"};

// A task whose worktree is a real directory, holding the gate script a test
// writes.
class ScriptGateTest : public StageTest {
 protected:
  ScriptGateTest() { tc.dir = dir_.path(); }

  void WriteGate(const std::string& check) {
    ASSERT_FALSE(base::testsupport::WriteFile(
        dir_.path() + "/.ostrel/gate.go",
        "package gate\nimport (\"strings\"; \"ostrel-core/internal/gate\")\nvar _ = strings.Join\n" + check));
  }

  // The logged findings, each as "level|file|line|message". They are
  // records at the info level, whose attribute "level" (the finding's) comes
  // after the record's own.
  std::vector<std::string> LoggedFindings() const {
    for (const std::string& line : logs.Lines()) {
      if (line.find(R"("msg":"custom gate finding")") == std::string::npos) continue;
      EXPECT_NE(line.find(R"("level":"INFO","msg":"custom gate finding","level":)"), std::string::npos) << line;
    }
    std::vector<std::string> out;
    for (const auto& j : logs.Logged("custom gate finding")) {
      out.push_back(fmt::format("{}|{}|{}|{}", j["level"].get<std::string>(), j["file"].get<std::string>(),
                                j["line"].get<std::int64_t>(), j["message"].get<std::string>()));
    }
    return out;
  }

 private:
  base::testsupport::TempDir dir_;
};

// Without a script the change is not measured at all: its patch may be large.
TEST_F(ScriptGateTest, NoScriptPasses) {
  EXPECT_EQ(StageScriptGate().name, "custom-gate");
  ASSERT_FALSE(RunStage(StageScriptGate()));
  EXPECT_THAT(fakes.log.Lines(), IsEmpty());
  EXPECT_THAT(logs.Logged("custom gate finding"), IsEmpty());
}

// A script that may not be read fails the stage as the evaluation would,
// before the change is measured.
TEST_F(ScriptGateTest, AnUnreadableScriptFailsBeforeTheChangeIsMeasured) {
  ASSERT_FALSE(base::testsupport::WriteFile(tc.dir + "/.ostrel/real.go", "package gate\n"));
  ASSERT_EQ(::symlink("real.go", (tc.dir + "/.ostrel/gate.go").c_str()), 0);
  const base::Error err = RunStage(StageScriptGate());
  EXPECT_THAT(err.message(), StartsWith("custom gate: read .ostrel/gate.go: "));
  EXPECT_TRUE(base::Is(err, base::ErrUnreadableRepoFile)) << err.message();
  EXPECT_THAT(fakes.log.Lines(), IsEmpty());
}

// The script sees the change against the base branch; findings of any level
// but exactly "error" are only logged.
TEST_F(ScriptGateTest, WarningsOnlyPass) {
  WriteGate(R"(
func Check(c gate.GateContext) []gate.Finding {
	seen := c.Repo + " " + c.BaseRef + " " + strings.Join(c.ChangedFiles, ",") + " " + c.Diff
	return []gate.Finding{
		{Level: "warning", File: "a.go", Line: 3, Message: seen},
		{Level: "Error", File: c.Dir, Message: "case matters"},
		{Level: "ERROR", Line: -1, Message: "so does this"},
	}
})");
  for (const std::string base : {"", "develop"}) {
    SCOPED_TRACE(base);
    const std::string branch = base.empty() ? "main" : base;
    fakes.log.Clear();
    tc.repo.base = base;
    fakes.trees.diff.Then(std::string("+x := 1\n"));
    fakes.trees.changed_files.Then(std::vector<std::string>{"a.go", "b/c.go"});
    ASSERT_FALSE(RunStage(StageScriptGate()));
    EXPECT_THAT(fakes.log.Lines(), ElementsAre("trees.Diff: " + tc.dir + " | " + branch,
                                               "trees.ChangedFiles: " + tc.dir + " | " + branch));
  }
  EXPECT_THAT(LoggedFindings(),
              ElementsAre("warning|a.go|3|acme/widgets origin/main a.go,b/c.go +x := 1\n",
                          "Error|" + tc.dir + "|0|case matters", "ERROR||-1|so does this",
                          "warning|a.go|3|acme/widgets origin/develop a.go,b/c.go +x := 1\n",
                          "Error|" + tc.dir + "|0|case matters", "ERROR||-1|so does this"));
}

// Through the engine: the blocking findings' display texts, in the script's
// order, park the task; every finding is logged.
TEST_F(ScriptGateTest, ErrorFindingsBlock) {
  WriteGate(R"(
func Check(c gate.GateContext) []gate.Finding {
	return []gate.Finding{
		{Level: "error", File: "a.go", Line: 3, Message: "unused variable"},
		{Level: "warning", File: "b.go", Line: 1, Message: "style"},
		{Level: "error", File: "gen.pb.go", Message: "  generated file edited \n"},
		{Level: "error", Line: -2, Message: "missing changelog"},
	}
})");
  RunWorkflow({StageScriptGate(), NeverRuns("diff-cap")});
  EXPECT_EQ(tc.task.park_reason,
            "stage custom-gate: custom gate: a.go:3: unused variable; gen.pb.go:   generated file edited; "
            ": missing changelog");
  EXPECT_THAT(LoggedFindings(),
              ElementsAre("error|a.go|3|unused variable", "warning|b.go|1|style",
                          "error|gen.pb.go|0|  generated file edited \n", "error||-2|missing changelog"));
}

TEST_F(ScriptGateTest, Failures) {
  struct Case {
    const char* name;
    std::string check;
    std::function<void(fakes::FakeTrees&)> script;
    std::string err;
    bool service;
  };
  const std::string passes = "func Check(c gate.GateContext) []gate.Finding { return nil }";
  const Case cases[] = {
      {"diff fails", passes, [](fakes::FakeTrees& t) { t.diff.Then(base::Errorf("diff: {}", base::W{ErrService})); },
       "custom gate: diff against main: diff: service unavailable", true},
      {"changed files fail", passes,
       [](fakes::FakeTrees& t) { t.changed_files.Then(base::Errorf("files: {}", base::W{ErrService})); },
       "custom gate: changed files against main: files: service unavailable", true},
      {"the script panics", "func Check(c gate.GateContext) []gate.Finding { panic(\"boom\") }",
       [](fakes::FakeTrees&) {}, "custom gate: yaegi: .ostrel/gate.go panicked: boom", false},
      {"the script does not compile", "func Check(c gate.GateContext) []gate.Finding { return 1 }",
       [](fakes::FakeTrees&) {}, "custom gate: .ostrel/gate.go: evaluate: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteGate(c.check);
    c.script(fakes.trees);
    const base::Error err = RunStage(StageScriptGate());
    EXPECT_THAT(err.message(), StartsWith(c.err));
    EXPECT_EQ(base::Is(err, ErrService), c.service);
  }
  EXPECT_THAT(logs.Logged("custom gate finding"), IsEmpty());
}

// A gate script that never returns ends with the stage's context, which kills
// its interpreter; the engine then sees an interruption, not a park.
TEST_F(ScriptGateTest, ScriptThatNeverReturnsEndsWithTheContext) {
  WriteGate("func Check(c gate.GateContext) []gate.Finding { for {} }");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  RunWorkflow({StageScriptGate()}, ctx);
  cancel();
  const auto interrupted = logs.Logged("stage interrupted");
  ASSERT_EQ(interrupted.size(), 1u);
  // Mostly met inside Check; on a loaded machine possibly while the script
  // is still being loaded.
  EXPECT_THAT(interrupted[0]["err"].get<std::string>(),
              AllOf(StartsWith("custom gate: "), EndsWith("context deadline exceeded")));
  EXPECT_EQ(tc.task.park_reason, "");
  EXPECT_THAT(fakes.log.Of("store.Transition"), IsEmpty());
}

}  // namespace
}  // namespace ostrel::workflow
