// Test support shared by the stage tests: the in-process agent runner driven by a scripted fake
// provider, for runs that go through the real agent loop.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/testsupport/git_repo.h"
#include "base/testsupport/temp.h"
#include "internal/agentexec/protocol.h"
#include "internal/workflow/workflow.h"
#include "internal/worktree/worktree.h"
#include "vantry/chat/types.h"
#include "vantry/testing/fake_provider.h"

namespace ostrel::workflow::testing {

// An in-process runner whose one provider, "scripted", answers from
// `provider`; requests name the model kModel. One at a time per process.
struct ScriptedAgent {
  static constexpr char kModel[] = "scripted/m1";

  std::shared_ptr<vantry::testing::FakeProvider> provider;
  std::unique_ptr<agentexec::Runner> runner;

  // The runner logs to `log`.
  static ScriptedAgent Make(const base::Logger& log);
};

// Queues answers for a read-only planner and a builder on one provider: a
// model call whose request offers no "write" tool takes the next of
// `planner`, any other the next of `builder`. A call beyond its list fails.
void AnswerByRole(vantry::testing::FakeProvider& provider, std::vector<vantry::chat::Response> planner,
                  std::vector<vantry::chat::Response> builder);

// Trees over the real worktree manager: commits and measures the change in
// a local clone. Prepare and Push are not served (they are the worktree
// service's side) and fail.
class ManagerTrees : public Trees {
 public:
  explicit ManagerTrees(worktree::Manager manager) : manager_(std::move(manager)) {}

  base::Result<Prepared> Prepare(const base::Context& ctx, const std::string& owner, const std::string& repo,
                                 const std::string& base, std::int64_t issue, const std::string& title,
                                 const std::string& body, const std::string& labels) override;
  base::Error Push(const base::Context& ctx, const std::string& dir, const std::string& branch) override;
  base::Result<bool> CommitAll(const base::Context& ctx, const std::string& dir, const std::string& message) override;
  base::Result<std::string> Diff(const base::Context& ctx, const std::string& dir, const std::string& base) override;
  base::Result<std::vector<std::string>> ChangedFiles(const base::Context& ctx, const std::string& dir,
                                                      const std::string& base) override;
  base::Result<std::int64_t> ChangedLines(const base::Context& ctx, const std::string& dir,
                                          const std::string& base) override;

 private:
  worktree::Manager manager_;
};

// A task's working tree: a repository whose "main" holds `files`, pushed to
// its bare origin and cloned into a directory of its own, where the branch
// `branch` is checked out. `trees` commits and measures in that clone.
struct GitWorktree {
  static base::Result<std::unique_ptr<GitWorktree>> Make(const std::map<std::string, std::string>& files,
                                                         const std::string& branch);

  // Runs git in the clone.
  base::Result<std::string> Git(const std::vector<std::string>& args) const;

  base::testsupport::GitRepo origin;
  base::testsupport::TempDir clone;
  std::string dir;  // the clone
  ManagerTrees trees{worktree::Manager{.bot_user = "ostrel", .bot_email = "ostrel@example.invalid"}};
};

// A model step that calls these tools and reports `tokens`.
vantry::chat::Response Step(std::vector<vantry::chat::ToolCall> calls, std::int64_t tokens);
vantry::chat::ToolCall CallOf(std::string id, std::string name, std::string args);

// The names of the workflow's stages, in order.
std::vector<std::string> StageNames(const Workflow& wf);

// The JSON text with sorted keys and no blanks; fails the test when it is
// not JSON.
std::string Canonical(const std::string& json);

}  // namespace ostrel::workflow::testing
