// What the repository's Go scripts see of the workflow package in a real task
// run: a skill stage plugin and a stage script reach every member and method
// of the task context's records, their configuration written as the worker
// writes it, and log through tc.Log into the worker's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testsupport/temp.h"
#include "cmd/ostrel-agent/task_run.h"
#include "internal/agentexec/handler.h"
#include "internal/natsrpc/fakeservices/testbed.h"

namespace ostrel::worker {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Go source of a probe: every name under test, its answers as one JSON text,
// and three records written through tc.Log (one debug, below the log's level).
constexpr char kProbe[] = R"go(
import (
	"context"
	"encoding/json"
	"errors"
	"log/slog"

	"ostrel-core/internal/workflow"
)

func probe(tc *workflow.TaskContext) string {
	cfg, err := json.Marshal(tc.Cfg)
	if err != nil {
		return err.Error()
	}
	tc.Emit("probe", "x", "detail", map[string]interface{}{"n": 1})
	tc.Log.Debug("hidden")
	tc.Log.Info("probing", "k", 1, slog.String("msg", "own"), slog.Group("g", slog.Int("n", 2), "e", errors.New("bad")))
	tc.Log.With("w", true).WarnContext(context.Background(), "warned", "stage", "mine", slog.Any("list", []string{"a"}))
	out, _ := json.Marshal(map[string]interface{}{
		"test_glob":    tc.Repo.ResolvedTestGlob(),
		"preflight":    tc.Repo.ResolvedPreflight(),
		"label_values": tc.Cfg.Dispatch.LabelValues(),
		"pr_label":     tc.Cfg.Dispatch.StateLabel("pr"),
		"wall_clock":   tc.Cfg.Budgets.WallClock.Std().String(),
		"providers":    len(tc.Cfg.Providers),
		"forge_type":   tc.Cfg.Forge.Type,
		"no_bus":       tc.Bus == nil,
		"no_rails":     tc.Guardrails == nil,
		"cfg":          string(cfg),
	})
	return string(out)
}
)go";

class TaskRunScriptsTest : public natsrpc::fakeservices::TestbedTest {
 protected:
  void SetUp() override {
    TestbedTest::SetUp();
    ASSERT_NE(bed_, nullptr);
  }

  void WriteFile(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(dir_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  base::testsupport::TempDir dir_{};
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger log_ = base::Logger::JSON({.sink = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }});
};

TEST_F(TaskRunScriptsTest, ScriptsSeeTheWholeWorkflowPackage) {
  // A skill's workflow: prepare, the repository's stage scripts, the probe.
  WriteFile(".agents/skills/probe/SKILL.md", "---\nname: probe\nmetadata:\n  ostrel:\n    workflow: implement\n---\n");
  WriteFile(".agents/skills/probe/plugins/a.go",
            "package main\n\nimport \"ostrel-core/internal/workflow\"\n\n"
            "func Stage() workflow.Stage { return workflow.StagePrepareWorktree() }\n");
  WriteFile(".agents/skills/probe/plugins/b.go",
            "package main\n\nimport \"ostrel-core/internal/workflow\"\n\n"
            "func Stage() workflow.Stage { return workflow.StageRepoStages() }\n");
  WriteFile(".agents/skills/probe/plugins/c.go", std::string("package main\n") + kProbe + R"go(
func Stage() (string, func(context.Context, *workflow.TaskContext) error) {
	return "probe", func(ctx context.Context, tc *workflow.TaskContext) error {
		tc.Task.Notes = probe(tc)
		tc.Outcome = workflow.Outcome{Status: "pr_open", Detail: "probed"}
		return nil
	}
}
)go");
  // The stage script runs first; what it sets in the configuration is what
  // the plugin sees.
  WriteFile(".ostrel/stages/s.go", std::string("package stages\n\nimport \"ostrel-core/internal/config\"\n") + kProbe +
                                       R"go(
func Stage() workflow.Stage {
	return workflow.Stage{Name: "probe-script", Run: func(ctx context.Context, tc *workflow.TaskContext) error {
		tc.Task.Plan = probe(tc)
		tc.Cfg.Providers = map[string]config.Provider{"p": {Class: "c"}}
		return nil
	}}
}
)go");

  taskrun::Request req{
      .task = store::Task{.id = 42, .owner = "acme", .repo = "widgets", .issue_number = 12, .title = "Probe",
                          .status = "running", .workflow = "implement", .attempt = 1, .source = "github"},
      .repo = {.owner = "acme", .name = "widgets", .ecosystem = "python"},
      .cfg = {.models = config::StringMap{{"builder", "build/m1"}},
              .budgets = {.max_steps = 8, .wall_clock = std::chrono::minutes(30)},
              .dispatch = {.labels = config::StringMap{{"pr", "review"}, {"parked", "review"}}},
              .diff_cap_lines = 100,
              .notify = {.webhook = "http://hook.example/<x>"},
              .forge = {.host = "https://git.example"}}};
  config::Config cfg = req.cfg.ToConfig();
  const std::string want_cfg = *base::json::Marshal(cfg);
  cfg.providers["p"] = {.class_name = "c"};
  const std::string want_changed_cfg = *base::json::Marshal(cfg);

  // The mount is this task's own, so its skill workflows are loaded.
  TaskMount mount{.dir = dir_.path(), .task_id = 42};
  base::Result<taskrun::Response> resp =
      RunTask(bg_, bed_->conn(), agentexec::DefaultRunnerFactory, mount, log_, req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, "pr_open");
  ASSERT_TRUE(resp->task.has_value());
  EXPECT_EQ(resp->task->park_reason, "");

  nlohmann::json want = {
      {"test_glob", "test_*.py"},
      {"preflight", nlohmann::json::array({nlohmann::json::array({"python", "--version"})})},
      {"label_values", {"agent:queued", "agent:working", "agent:waiting", "review", "agent:dead"}},
      {"pr_label", "review"},
      {"wall_clock", "30m0s"},
      {"providers", 0},
      {"forge_type", ""},
      {"no_bus", true},
      {"no_rails", true},
      {"cfg", want_cfg},
  };
  EXPECT_EQ(nlohmann::json::parse(resp->task->plan, nullptr, false), want) << resp->task->plan;
  want["providers"] = 1;
  want["cfg"] = want_changed_cfg;
  EXPECT_EQ(nlohmann::json::parse(resp->task->notes, nullptr, false), want) << resp->task->notes;

  // Each record is one record of the worker's log, with the stage; the
  // script's own "msg" and "stage" go under "script"; debug is below the
  // log's level.
  std::vector<std::string> probing, warned;
  for (const std::string& line : Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("hidden")));
    if (line.find(R"("msg":"probing")") != std::string::npos) probing.push_back(line.substr(line.find("\"level\"")));
    if (line.find(R"("msg":"warned")") != std::string::npos) warned.push_back(line.substr(line.find("\"level\"")));
  }
  for (const char* stage : {"repo-stages", "probe"}) {
    EXPECT_THAT(probing, Contains(std::string(R"("level":"INFO","msg":"probing","stage":")") + stage +
                                  R"(","k":1,"g":{"n":2,"e":"bad"},"script":{"msg":"own"}})" + "\n"));
    EXPECT_THAT(warned, Contains(std::string(R"("level":"WARN","msg":"warned","stage":")") + stage +
                                 R"(","w":true,"list":["a"],"script":{"stage":"mine"}})" + "\n"));
  }
  EXPECT_EQ(probing.size(), 2u);
  EXPECT_EQ(warned.size(), 2u);
}

}  // namespace
}  // namespace ostrel::worker
