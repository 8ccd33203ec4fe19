// The fixture of the built-in workflows' tests: the stage tests' forge-backed
// task over the recording fakes, optionally with the task's working tree a
// real git clone (commits and measures through the worktree manager) and the
// agent stages run by the in-process runner against a scripted model.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "internal/workflow/stage_test_fixture.h"
#include "internal/workflow/stage_test_support.h"

namespace ostrel::workflow {

// The arguments of the finish and write tools.
inline std::string FinishArgs(std::string_view status, std::string_view summary) {
  return nlohmann::json{{"status", status}, {"summary", summary}}.dump();
}
inline std::string WriteArgs(std::string_view path, std::string_view content, bool overwrite = false) {
  return nlohmann::json{{"path", path}, {"content", content}, {"overwrite", overwrite}}.dump();
}

class WorkflowTest : public StageTest {
 protected:
  static constexpr char kBranch[] = "ostrel/12-fix-the-parser";
  static constexpr char kPlannerModel[] = "scripted/planner-1";
  static constexpr char kBuilderModel[] = "scripted/builder-1";

  WorkflowTest() {
    tc.task.attempt = 1;
    tc.dir.clear();
    tc.branch.clear();
    tc.repo.preflight = {{"true"}};
    tc.cfg.budgets = {.max_steps = 12, .gate_max_failures = 3};
    tc.cfg.models = config::StringMap{{"planner", kPlannerModel}, {"builder", kBuilderModel}};
  }

  // The prepare stage hands out a clone whose "main" holds `files`, on the
  // task branch; commits and measures happen there.
  void UseGitWorktree(const std::map<std::string, std::string>& files) {
    base::Result<std::unique_ptr<testing::GitWorktree>> made = testing::GitWorktree::Make(files, kBranch);
    ASSERT_TRUE(made.ok()) << made.error().message();
    wt = std::move(*made);
    fakes.trees.prepare.Then(Prepared{wt->dir, kBranch});
    fakes.trees.behind = &wt->trees;
  }

  // Agent stages run through the in-process runner, still recorded as
  // "agent.Run", against the scripted model.
  void UseScriptedAgent() {
    agent.emplace(testing::ScriptedAgent::Make(tc.log));
    fakes.agent.behind = agent->runner.get();
  }

  // The requests of the agent runs, in order.
  std::vector<agentexec::Request> Requests() const {
    std::vector<agentexec::Request> out;
    for (const fakes::Call& c : fakes.log.Of("agent.Run")) out.push_back(*c.request);
    return out;
  }

  // The messages of the clone's commits on top of "main", oldest first.
  std::vector<std::string> CommitMessages() const {
    base::Result<std::string> log = wt->Git({"log", "--reverse", "--format=%B%x00", "main..HEAD"});
    EXPECT_TRUE(log.ok()) << log.error().message();
    std::vector<std::string> out;
    if (!log.ok()) return out;
    std::string_view rest = *log;
    for (std::size_t end; (end = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
      out.emplace_back(base::TrimSpace(rest.substr(0, end)));
    }
    return out;
  }

  std::string ReadFile(const std::string& rel) const {
    base::Result<std::string> data = base::ReadFile(wt->dir + "/" + rel);
    return data.ok() ? std::move(*data) : std::string();
  }

  std::unique_ptr<testing::GitWorktree> wt;
  std::optional<testing::ScriptedAgent> agent;
};

}  // namespace ostrel::workflow
