/*
 * Runs real Go plugins, written to a temporary worktree, through the registry build and checks
 * which stages end up under which name and which warnings are logged. The fixture's Skill and
 * Plugin helpers lay out the files, Fill makes a plugin source from one of the two templates, and
 * a small registry with marked stage names lets a replaced entry be told from an untouched one.
 * Some tests also run a merged stage against the fixture's task context, which shows that a loaded
 * or reloaded plugin still works.
 */
#include "internal/workflow/skillbuild/skillbuild.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/testsupport/temp.h"
#include "internal/scripthost/scripthost.h"
#include "internal/workflow/stage_test_fixture.h"
#include "internal/workflow/wfextract/wfextract.h"

namespace ostrel::workflow::skillbuild {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The form that returns a whole Stage; only its name is set, so the tests use it where the stage
// is not run.
constexpr char kStageForm[] = R"go(package main

import "ostrel-core/internal/workflow"

func Stage() workflow.Stage { return workflow.Stage{Name: "%s"} }
)go";

// The form that returns a name and a run function. The function writes the plugin's name and the
// task title into BuildSummary, so a test can see from the C++ task context that the Go code ran
// and which plugin it was.
constexpr char kNamedForm[] = R"go(package main

import (
	"context"

	"ostrel-core/internal/workflow"
)

func Stage() (string, func(context.Context, *workflow.TaskContext) error) {
	return "%s", func(ctx context.Context, tc *workflow.TaskContext) error {
		tc.BuildSummary = "ran %s for " + tc.Task.Title
		return nil
	}
}
)go";

std::string Fill(const char* form, const std::string& name) {
  std::string s = form;
  // Every %s is replaced, both of them in the named form: "second" gives the stage name and "ran
  // second for ". The search starts over after each replacement, so `name` must not contain %s
  // itself or the loop would not end.
  for (std::size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, name);
  return s;
}

class SkillWorkflowTest : public StageTest {
 protected:
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(worktree.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Skill(const std::string& dir, const std::string& workflow) {
    Write(".agents/skills/" + dir + "/SKILL.md",
          "---\nname: " + dir + "\nmetadata:\n  ostrel:\n    workflow: " + workflow + "\n---\nbody\n");
  }
  void Plugin(const std::string& dir, const std::string& file, const std::string& src) {
    Write(".agents/skills/" + dir + "/plugins/" + file, src);
  }

  static std::vector<std::string> Names(const Workflow& wf) {
    std::vector<std::string> out;
    for (const auto& s : wf.stages) out.push_back(s.name);
    return out;
  }

  // A registry standing for the built-in one.
  Registry Builtins() {
    Registry reg;
    for (const char* name : {"bootstrap", "implement", "tdd", "feasibility", "default"})
      reg[name] = Workflow{.name = name, .stages = {{.name = std::string("builtin-") + name}}};
    return reg;
  }

  std::vector<nlohmann::json> Warnings(std::string_view msg) { return logs.Logged(msg); }

  base::testsupport::TempDir worktree;
  wfextract::RunScope run;
};

// The built-in entries, with "default" the implement workflow; a skill
// workflow "implement" replaces that one only, one named "default" the other.
TEST_F(SkillWorkflowTest, BuildRegistryMergesOverTheBuiltins) {
  auto reg = BuildRegistry(base::Context::Background(), worktree.path(), logs.Logger());
  ASSERT_TRUE(reg.ok());
  std::vector<std::string> keys;
  for (const auto& [name, wf] : *reg) keys.push_back(name);
  EXPECT_THAT(keys, ElementsAre("bootstrap", "default", "feasibility", "implement", "tdd"));
  const std::vector<std::string> implement = Names(reg->at("implement"));

  Skill("a", "implement");
  Plugin("a", "s.go", Fill(kStageForm, "mine"));
  reg = BuildRegistry(base::Context::Background(), worktree.path(), logs.Logger());
  ASSERT_TRUE(reg.ok());
  EXPECT_THAT(Names(reg->at("implement")), ElementsAre("mine"));
  EXPECT_EQ(Names(reg->at("default")), implement);

  Skill("b", "default");
  Plugin("b", "s.go", Fill(kNamedForm, "theirs"));
  reg = BuildRegistry(base::Context::Background(), worktree.path(), logs.Logger());
  ASSERT_TRUE(reg.ok());
  EXPECT_THAT(Names(reg->at("default")), ElementsAre("theirs"));
  EXPECT_EQ(reg->size(), 5u);
}

TEST_F(SkillWorkflowTest, NoSkillsLeaveTheRegistryAlone) {
  Registry reg = Builtins();
  ASSERT_FALSE(MergeSkillWorkflows(base::Context::Background(), worktree.path(), reg, logs.Logger()));
  EXPECT_EQ(reg.size(), 5u);
  EXPECT_THAT(Names(reg["implement"]), ElementsAre("builtin-implement"));
  EXPECT_TRUE(logs.Lines().empty());
}

// Both forms of main.Stage, in file-name order; a skill workflow replaces a
// built-in one of its name and leaves the others.
TEST_F(SkillWorkflowTest, SkillWorkflowInBothFormsReplacesBuiltin) {
  Skill("a-impl", "implement");
  Plugin("a-impl", "b.go", Fill(kNamedForm, "second"));
  // Written after b.go, so the expected order can only come from the file names.
  Plugin("a-impl", "a.go", Fill(kStageForm, "first"));
  Plugin("a-impl", "notes.md", "not a plugin");
  Skill("b-none", "");  // names no workflow
  Plugin("b-none", "x.go", Fill(kStageForm, "never"));
  // Names tdd but has no plugins directory, so it gives no stage and the built-in entry stays.
  Skill("c-noplugins", "tdd");
  Registry reg = Builtins();
  ASSERT_FALSE(MergeSkillWorkflows(base::Context::Background(), worktree.path(), reg, logs.Logger()));
  EXPECT_EQ(reg.size(), 5u);
  EXPECT_EQ(reg["implement"].name, "implement");
  EXPECT_THAT(Names(reg["implement"]), ElementsAre("first", "second"));
  EXPECT_THAT(Names(reg["default"]), ElementsAre("builtin-default"));
  EXPECT_THAT(Names(reg["tdd"]), ElementsAre("builtin-tdd"));
  EXPECT_TRUE(logs.Lines().empty());

  // The run operation the plugin returned runs against the task context.
  ASSERT_EQ(RunStage(reg["implement"].stages[1]).message(), "");
  EXPECT_EQ(tc.build_summary, "ran second for Fix the parser");
}

TEST_F(SkillWorkflowTest, LaterSkillOverridesEarlierWithWarning) {
  Skill("a", "x");
  Plugin("a", "s.go", Fill(kStageForm, "from-a"));
  Skill("b", "x");
  Plugin("b", "s.go", Fill(kStageForm, "from-b"));
  Registry reg = Builtins();
  ASSERT_FALSE(MergeSkillWorkflows(base::Context::Background(), worktree.path(), reg, logs.Logger()));
  EXPECT_THAT(Names(reg["x"]), ElementsAre("from-b"));
  auto w = Warnings("duplicate workflow name across skills  --  overriding");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["level"], "WARN");
  EXPECT_EQ(w[0]["workflow"], "x");
  EXPECT_EQ(w[0]["skill"], "b");
  EXPECT_EQ(w[0]["previous_skill"], "a");
}

// Broken and unreadable plugins are passed over with a warning each; the
// others still load. The plugins share the run's helper: the stages loaded
// into it before a plugin that ends it while loading are loaded again, and run.
TEST_F(SkillWorkflowTest, BrokenAndUnreadablePluginsAreSkipped) {
  Skill("s", "x");
  Plugin("s", "a-agent.go", "package main\nfunc Run(s string) string { return s }\n");
  Plugin("s", "b-good.go", Fill(kStageForm, "good"));
  Plugin("s", "c-panics.go",
         "package main\nimport \"ostrel-core/internal/workflow\"\nfunc Stage() workflow.Stage { panic(\"nope\") }\n");
  Plugin("s", "d-good.go", Fill(kNamedForm, "named"));
  // The link's target is a valid plugin, so only the link itself can be the reason for the skip.
  // It counts as unreadable, not broken, because the read fails before loading starts.
  std::filesystem::create_symlink(std::filesystem::path(worktree.path()) / ".agents/skills/s/plugins/b-good.go",
                                  std::filesystem::path(worktree.path()) / ".agents/skills/s/plugins/e-link.go");
  // A panic in another goroutine cannot be recovered by the caller, so it takes the helper down,
  // and the sleep keeps Stage from returning first. The file name sorts last, so both good plugins
  // have loaded by then and must be loaded again.
  Plugin("s", "f-ends-helper.go", R"go(package main

import (
	"time"

	"ostrel-core/internal/workflow"
)

func Stage() workflow.Stage {
	go func() { panic("gone") }()
	time.Sleep(time.Minute)
	return workflow.Stage{}
}
)go");
  Registry reg = Builtins();
  ASSERT_FALSE(MergeSkillWorkflows(base::Context::Background(), worktree.path(), reg, logs.Logger()));
  ASSERT_THAT(Names(reg["x"]), ElementsAre("good", "named"));
  auto broken = Warnings("skipping broken stage plugin");
  // Three, not more: the good plugins load again without a warning, and the one that ended the
  // helper was never put on the list to reload.
  ASSERT_EQ(broken.size(), 3u);
  EXPECT_EQ(broken[0]["plugin"], "a-agent.go");
  EXPECT_THAT(broken[0]["err"].get<std::string>(), StartsWith("does not export main.Stage: "));
  EXPECT_EQ(broken[1]["plugin"], "c-panics.go");
  EXPECT_EQ(broken[1]["err"], "yaegi: c-panics.go panicked: nope");
  EXPECT_EQ(broken[2]["plugin"], "f-ends-helper.go");
  // Running the stage proves it lives in a helper that works, since the one it first loaded into
  // has ended.
  EXPECT_EQ(RunStage(reg["x"].stages[1]).message(), "");
  EXPECT_EQ(tc.build_summary, "ran named for Fix the parser");
  auto unreadable = Warnings("skipping unreadable stage plugin");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0]["plugin"], "e-link.go");
}

// A plugin whose loading does not end is skipped as broken once the load
// limit has passed; it ended the run's helper, so the stages loaded into it
// before are loaded again, and a skill workflow none of whose stages loads
// again is dropped: the built-in workflow of its name stays.
TEST_F(SkillWorkflowTest, PluginsThatDoNotLoadInTimeAreSkipped) {
  // Shortens the load limit to 1500 ms, the figure in the expected error, so the plugin that
  // sleeps for an hour is given up quickly.
  scripthost::SetTimeLimits(std::chrono::milliseconds(300), std::chrono::milliseconds(1500));
  const std::string marker = worktree.path() + "/loaded-once";
  Skill("a", "implement");
  // Succeeds on the first load and panics on the second, told apart by the marker file. That makes
  // a plugin that is in the registry at first and is lost only when it is loaded again.
  Plugin("a", "once.go", R"go(package main

import (
	"os"

	"ostrel-core/internal/workflow"
)

func Stage() workflow.Stage {
	if _, err := os.Stat(")go" + marker + R"go("); err == nil {
		panic("loaded again")
	}
	os.WriteFile(")go" + marker + R"go(", nil, 0o600)
	return workflow.Stage{Name: "once"}
}
)go");
  // Comes after skill a, so the hanging plugin ends the helper that holds both once.go and
  // a-good.go.
  Skill("b", "tdd");
  Plugin("b", "a-good.go", Fill(kStageForm, "good"));
  Plugin("b", "b-hangs.go", R"go(package main

import (
	"time"

	"ostrel-core/internal/workflow"
)

func Stage() workflow.Stage {
	time.Sleep(time.Hour)
	return workflow.Stage{}
}
)go");
  Registry reg = Builtins();
  ASSERT_FALSE(MergeSkillWorkflows(base::Context::Background(), worktree.path(), reg, logs.Logger()));
  // Longer limits are set again before the checks, so a failed ASSERT below cannot leave the short
  // ones to later tests.
  scripthost::SetTimeLimits(std::chrono::seconds(5), std::chrono::seconds(30));
  EXPECT_THAT(Names(reg["implement"]), ElementsAre("builtin-implement"));
  EXPECT_THAT(Names(reg["tdd"]), ElementsAre("good"));
  EXPECT_EQ(reg.size(), 5u);
  auto broken = Warnings("skipping broken stage plugin");
  ASSERT_EQ(broken.size(), 2u);
  // The order follows the two phases: b-hangs.go fails in the merge, once.go only in the reload
  // after it.
  EXPECT_EQ(broken[0]["plugin"], "b-hangs.go");
  EXPECT_EQ(broken[0]["err"], "yaegi: load took longer than 1500ms");
  EXPECT_EQ(broken[1]["plugin"], "once.go");
  EXPECT_EQ(broken[1]["err"], "yaegi: once.go panicked: loaded again");
}

TEST_F(SkillWorkflowTest, LoadStageErrors) {
  struct Case {
    std::string src, err;
  } cases[] = {
      {"package main\nvar Stage = 3\n", "main.Stage is int, want func() workflow.Stage"},
      {"package main\nfunc Stage() string { return \"\" }\n", "main.Stage is func() string, want func() workflow.Stage"},
      {"package main\nfunc Stage( {\n", "evaluate: "},
      {"package main\nfunc Other() {}\n", "does not export main.Stage: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto s = LoadStage(base::Context::Background(), "p.go", c.src, logs.Logger());
    ASSERT_FALSE(s.ok());
    // Only the start is compared, as the last two errors go on with the interpreter's own text.
    // The first two cases go through both type lookups and still report the error of the first.
    EXPECT_THAT(s.error().message(), StartsWith(c.err));
  }
}

// A plugins directory that cannot be listed: the skill adds nothing.
TEST_F(SkillWorkflowTest, UnlistablePluginsDirectorySkipsTheSkill) {
  Skill("s", "x");
  // A plain file in place of the directory makes the listing fail with an error other than
  // not-exist, which is the case that warns.
  Write(".agents/skills/s/plugins", "a file, not a directory");
  Registry reg = Builtins();
  ASSERT_FALSE(MergeSkillWorkflows(base::Context::Background(), worktree.path(), reg, logs.Logger()));
  // Uses count because operator[] would add the entry it looks for.
  EXPECT_EQ(reg.count("x"), 0u);
  auto w = Warnings("skipping broken skill workflow");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["workflow"], "x");
  EXPECT_EQ(w[0]["skill"], "s");
  EXPECT_THAT(w[0]["err"].get<std::string>(), StartsWith("read plugins dir " + worktree.path()));
}

}  // namespace
}  // namespace ostrel::workflow::skillbuild
