/*
 * Connects the stage tests to the real agent runner and to real git clones. ScriptedAgent::Make
 * puts a fake provider into a process-wide slot, and the registered provider class hands it out
 * from there when a provider set is requested. AnswerByRole loads that provider with handlers that
 * share two answer queues, one per role. GitWorktree::Make builds a repository, its clone and the
 * task branch in that order, and ManagerTrees passes commits and measurements in such a clone on
 * to the worktree manager.
 */
#include "internal/workflow/stage_test_support.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/json.h"
#include "internal/agentexec/handler.h"
#include "vantry/runtime/classes.h"

namespace ostrel::workflow::testing {
namespace {

namespace runtime = vantry::runtime;
using vantry::testing::FakeProvider;

// The registered class and the runner's provider entry must both carry this name, since it is what
// links them.
constexpr char kClass[] = "test-workflow-scripted";

// Guards `scripted`, which Make replaces and New reads.
std::mutex scripted_mu;
// Holds the provider of the latest Make. A second Make replaces it, so an older runner that calls
// New afterwards gets the newer provider.
std::shared_ptr<FakeProvider> scripted;

// Hands out the scripted provider of the current test.
class ScriptedClass : public runtime::ProviderClass {
 public:
  std::string Name() const override { return kClass; }
  bool Supports(const runtime::Capability& cap) const override { return cap == runtime::kCapabilityChat; }
  base::Result<runtime::ProviderSet> New(const base::Context&, const runtime::ProviderConfig&,
                                         const runtime::ModelInfo&) const override {
    std::lock_guard lock(scripted_mu);
    if (!scripted) return base::Error::New("no scripted provider");
    // The set shares ownership with ScriptedAgent::provider, so answers a test adds after Make
    // still reach the runner. The chat slot alone is filled, in line with Supports.
    return runtime::ProviderSet{.chat = scripted};
  }
};

}  // namespace

ScriptedAgent ScriptedAgent::Make(const base::Logger& log) {
  runtime::RegisterClass(std::make_shared<ScriptedClass>());
  auto provider = std::make_shared<FakeProvider>("scripted");
  {
    // The block ends the lock before the runner is built; a call to New under this lock would wait
    // on the same mutex.
    std::lock_guard lock(scripted_mu);
    scripted = provider;
  }
  // The map key "scripted" is the part before the slash in kModel, "scripted/m1".
  return {.provider = provider,
          .runner = agentexec::DefaultRunnerFactory({{"scripted", agentexec::Provider{.class_name = kClass}}},
                                                    log)};
}

void AnswerByRole(FakeProvider& provider, std::vector<vantry::chat::Response> planner,
                  std::vector<vantry::chat::Response> builder) {
  struct Queues {
    std::mutex mu;
    std::deque<vantry::chat::Response> planner, builder;
  };
  // The handlers run after this function has returned, so each one keeps the queues alive through
  // its own shared pointer.
  auto queues = std::make_shared<Queues>();
  queues->planner.assign(planner.begin(), planner.end());
  queues->builder.assign(builder.begin(), builder.end());
  // The role behind a given call is not known in advance, so every handler can serve either one.
  // With 2 planner and 3 builder answers, 5 identical handlers are added.
  for (std::size_t i = 0; i < planner.size() + builder.size(); ++i) {
    provider.AddChat([queues](const base::Context&, const vantry::chat::Request& req)
                         -> base::Result<vantry::chat::Response> {
      bool writes = false;
      for (const vantry::chat::Tool& t : req.tools) writes = writes || t.name == "write";
      // One lock covers both the empty check and the pop, so two calls cannot take the same
      // answer.
      std::lock_guard lock(queues->mu);
      std::deque<vantry::chat::Response>& q = writes ? queues->builder : queues->planner;
      // A role that has used up its list gets an error and does not borrow from the other queue.
      if (q.empty()) return base::Error::New(writes ? "no builder answer left" : "no planner answer left");
      vantry::chat::Response r = std::move(q.front());
      q.pop_front();
      return r;
    });
  }
}

base::Result<Prepared> ManagerTrees::Prepare(const base::Context&, const std::string&, const std::string&,
                                             const std::string&, std::int64_t, const std::string&,
                                             const std::string&, const std::string&) {
  return base::Error::New("ManagerTrees: Prepare is not served");
}

base::Error ManagerTrees::Push(const base::Context&, const std::string&, const std::string&) {
  return base::Error::New("ManagerTrees: Push is not served");
}

base::Result<bool> ManagerTrees::CommitAll(const base::Context& ctx, const std::string& dir,
                                           const std::string& message) {
  return manager_.CommitAll(ctx, dir, message);
}

base::Result<std::string> ManagerTrees::Diff(const base::Context& ctx, const std::string& dir,
                                             const std::string& base) {
  return manager_.Diff(ctx, dir, base);
}

base::Result<std::vector<std::string>> ManagerTrees::ChangedFiles(const base::Context& ctx, const std::string& dir,
                                                                  const std::string& base) {
  return manager_.ChangedFiles(ctx, dir, base);
}

base::Result<std::int64_t> ManagerTrees::ChangedLines(const base::Context& ctx, const std::string& dir,
                                                      const std::string& base) {
  return manager_.ChangedLines(ctx, dir, base);
}

base::Result<std::unique_ptr<GitWorktree>> GitWorktree::Make(const std::map<std::string, std::string>& files,
                                                             const std::string& branch) {
  base::Result<base::testsupport::GitRepo> origin = base::testsupport::GitRepo::Create();
  if (!origin.ok()) return origin.error();
  auto wt = std::unique_ptr<GitWorktree>(new GitWorktree{.origin = std::move(*origin)});
  // The commit has to reach the origin before the clone is made, or the clone would lack `files`.
  if (base::Result<std::string> c = wt->origin.Commit("base", files); !c.ok()) return c.error();
  if (base::Error err = wt->origin.Push()) return err;
  wt->dir = wt->clone.path() + "/issue";
  if (base::Error err = wt->origin.Clone(wt->dir)) return err;
  // The branch starts at the cloned commit, so it has no difference from the base until the test
  // makes one.
  if (base::Result<std::string> r = wt->Git({"checkout", "-q", "-b", branch}); !r.ok()) return r.error();
  return wt;
}

base::Result<std::string> GitWorktree::Git(const std::vector<std::string>& args) const {
  return base::testsupport::RunGit(dir, args);
}

vantry::chat::Response Step(std::vector<vantry::chat::ToolCall> calls, std::int64_t tokens) {
  return {.role = vantry::chat::RoleAssistant,
          .tool_calls = std::move(calls),
          .finish_reason = "tool_calls",
          .usage = {.total_tokens = tokens}};
}

vantry::chat::ToolCall CallOf(std::string id, std::string name, std::string args) {
  return {.id = std::move(id), .name = std::move(name), .arguments = std::move(args)};
}

std::vector<std::string> StageNames(const Workflow& wf) {
  std::vector<std::string> names;
  for (const Stage& s : wf.stages) names.push_back(s.name);
  return names;
}

std::string Canonical(const std::string& json) {
  base::Result<std::string> c = base::json::CanonicalJSON(json);
  // EXPECT lets the test continue after a failure, so the return below needs a value for text that
  // did not parse.
  EXPECT_TRUE(c.ok()) << c.error().message() << "\n" << json;
  return c.ok() ? *c : "";
}

}  // namespace ostrel::workflow::testing
