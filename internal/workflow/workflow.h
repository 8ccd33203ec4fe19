// Workflows: a task runs through an ordered list of named stages that share
// one mutable TaskContext. Run executes them on the caller's thread, records
// the current stage in the task store before each, and ends when a stage sets
// an outcome (recorded as a transition from "running"), when a stage fails
// (the task is parked), or when the call's context ends (nothing recorded).
// Route picks the workflow of a task from a Registry.
//
// Stages reach the outside only through the interfaces here (Forger, Trees),
// the task store's WorkflowStore and the agent Runner; the worker supplies
// implementations over NATS, a local Git clone and the in-process runner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/agentexec/protocol.h"
#include "internal/config/config.h"
#include "internal/events/events.h"
#include "internal/skill/skill.h"
#include "internal/store/store.h"
#include "internal/tools/guardrails.h"

namespace ostrel::workflow {

struct TaskContext;

// A stage's operation: runs with the call's context and the run's task
// context. It ends the workflow by setting `outcome`, fails by returning an
// error.
using StageFunc = std::function<base::Error(const base::Context& ctx, TaskContext& tc)>;

struct Stage {
  std::string name{};
  StageFunc run{};
};

struct Workflow {
  std::string name{};
  std::vector<Stage> stages{};  // in execution order
};

// Workflows by name.
using Registry = std::map<std::string, Workflow>;

// Outcome statuses; each is recorded in the task store as a transition from
// "running".
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusPROpen = "pr_open";
inline constexpr std::string_view kStatusMerged = "merged";
inline constexpr std::string_view kStatusClosedWontDo = "closed_wont_do";
inline constexpr std::string_view kStatusWaitingHuman = "waiting_human";
inline constexpr std::string_view kStatusParked = "parked";  // parks the task instead of finishing it
inline constexpr std::string_view kStatusDead = "dead";

// How a workflow ended; an empty status means it has not.
struct Outcome {
  std::string status{};
  std::string detail{};

  bool operator==(const Outcome&) const = default;
};

// The forge: issues, comments, pull requests, state labels. Numbers are issue
// or pull-request numbers. Used from one thread at a time.
class Forger {
 public:
  virtual ~Forger() = default;
  // Closes the issue; the comment may be empty.
  virtual base::Error CloseIssue(const base::Context& ctx, const std::string& owner, const std::string& repo,
                                 std::int64_t number, const std::string& comment) = 0;
  // Posts body on the issue or pull request; the new comment's id.
  virtual base::Result<std::int64_t> Comment(const base::Context& ctx, const std::string& owner,
                                             const std::string& repo, std::int64_t number,
                                             const std::string& body) = 0;
  // Opens a pull request from head into base; its number.
  virtual base::Result<std::int64_t> CreatePR(const base::Context& ctx, const std::string& owner,
                                              const std::string& repo, const std::string& title,
                                              const std::string& head, const std::string& base,
                                              const std::string& body) = 0;
  // Best effort: shows `label` (possibly empty) as the issue's state label,
  // `known` being every state label of the configuration. Failures are not
  // reported.
  virtual void SetStateLabel(const base::Context& ctx, const std::string& owner, const std::string& repo,
                             std::int64_t number, const std::string& label,
                             const std::vector<std::string>& known) = 0;
};

// A prepared working tree: its directory and the task branch.
struct Prepared {
  std::string dir{};
  std::string branch{};

  bool operator==(const Prepared&) const = default;
};

// The task's Git working trees. `dir` is what Prepare returned; `base` the
// base branch name. Used from one thread at a time.
class Trees {
 public:
  virtual ~Trees() = default;
  // A working tree of the repository on a task branch made from base.
  virtual base::Result<Prepared> Prepare(const base::Context& ctx, const std::string& owner, const std::string& repo,
                                         const std::string& base, std::int64_t issue, const std::string& title,
                                         const std::string& body, const std::string& labels) = 0;
  // Puts the task branch with its commits on the forge.
  virtual base::Error Push(const base::Context& ctx, const std::string& dir, const std::string& branch) = 0;
  // Stages and commits every change; false without error when there was
  // nothing to commit.
  virtual base::Result<bool> CommitAll(const base::Context& ctx, const std::string& dir,
                                       const std::string& message) = 0;
  // The change against base as a unified patch.
  virtual base::Result<std::string> Diff(const base::Context& ctx, const std::string& dir,
                                         const std::string& base) = 0;
  // The paths that change against base.
  virtual base::Result<std::vector<std::string>> ChangedFiles(const base::Context& ctx, const std::string& dir,
                                                             const std::string& base) = 0;
  // Added plus deleted lines against base.
  virtual base::Result<std::int64_t> ChangedLines(const base::Context& ctx, const std::string& dir,
                                                  const std::string& base) = 0;
};

// The feasibility verdict the assess stage records.
struct FeasibilityDecision {
  bool fit = false;
  std::string reasons{};
};

// The one mutable record of a task run, shared by its stages. The worker
// fills the first block; the services are borrowed and must outlive the run
// (an absent store or forge is not called). Not shared with other threads
// while the run lasts.
struct TaskContext {
  store::Task task{};
  config::Repo repo{};
  config::Config cfg{};  // ToConfig of the request's task configuration
  Forger* forge = nullptr;
  store::WorkflowStore* store = nullptr;
  Trees* trees = nullptr;
  agentexec::Runner* agent = nullptr;  // runs agent stages; may be absent
  events::Bus* bus = nullptr;          // receives Emit's events; the worker sets none
  base::Logger log = base::DefaultLogger();
  // The repository's script stages for a working directory.
  std::function<base::Result<std::vector<Stage>>(const base::Context& ctx, const std::string& dir)>
      custom_stages{};

  // Guidelines of the skill bound to the running workflow, and its plugins
  // (absent until loaded), cached by the first agent stage that finds them.
  std::string skill_body{};
  std::optional<std::vector<skill::Plugin>> skill_plugins{};

  std::string dir{};     // the working directory, set by the prepare stage
  std::string branch{};  // the task branch, set by the prepare stage
  std::string build_summary{};
  bool build_no_changes = false;
  std::string repro_proof{};
  std::optional<FeasibilityDecision> decision{};

  Outcome outcome{};
  // Set by Run when a failed stage parked the task. `outcome` then keeps
  // whatever the stage set, but the run did not end in it: the task-run
  // reply carries an empty status, as after any failed stage.
  bool parked_by_failed_stage = false;

  // Extra rules put ahead of every agent stage's own; may be absent.
  std::function<std::string()> system_prompt{};
  // Receives each agent stage's result; may be absent. Borrowed.
  tools::GuardrailEngine* guardrails = nullptr;

  // Publishes a task event to `bus` (nothing without one): the task's id,
  // owner "/" repo, issue and workflow, and the given kind, stage, detail and
  // data; the bus stamps the time.
  void Emit(std::string_view kind, std::string_view stage, std::string_view detail, events::Data data = {}) const;
};

// Runs the workflow's stages in order on the caller's thread. Each stage
// runs under the script fault guard labelled with its name: an exception or
// a script fault becomes the stage's error. The caller learns the end from
// `tc.outcome`, `tc.parked_by_failed_stage` and the task record; store and
// forge failures do not stop the run (they are logged).
void Run(const base::Context& ctx, const Workflow& wf, TaskContext& tc);

// The workflow of a task: the one named by its Workflow when registered,
// else the first registered workflow of its labels' kinds ("bug" tdd,
// "feature" feasibility, "bootstrap" bootstrap), else "implement", else
// "default", else the workflow "none" whose one stage "fail" fails with "no
// workflow registered for task". Never fails.
Workflow Route(const store::Task& task, const Registry& registry);

}  // namespace ostrel::workflow
