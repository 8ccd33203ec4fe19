// The worker's task-run handling: a task-run request decoded, its workflow
// routed and run over the sibling services and the mounted worktree, and the
// task record and outcome sent back as the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cmd/ostrel-agent/worker.h"
#include "internal/agentexec/protocol.h"
#include "internal/infrastructure/eventbus/nats/conn.h"
#include "internal/taskrun/taskrun.h"
#include "internal/workflow/workflow.h"
#include "internal/worktree/worktree.h"
#include "internal/worktreerpc/worktreerpc.h"

namespace ostrel::worker {

// Time-out of every sibling-service request of a task run.
inline constexpr std::chrono::seconds kRPCTimeout{60};

// The task's trees as the worker sees them: the worktree service prepares and
// pushes the task branch in its copy of the repository, which is mounted here
// at `local_dir`; commits and measures happen locally in that directory
// (through `local`, whose author is empty). Used from one thread at a time.
class HybridTrees final : public workflow::Trees {
 public:
  HybridTrees(worktreerpc::Client push, worktree::Manager local, std::string owner, std::string repo,
              std::int64_t issue, std::string local_dir);

  // The service's prepare with every argument; on success `local_dir`, never
  // the directory the service reports, and the service's branch. The
  // service's error otherwise. Records the settings of the copy at
  // `local_dir` that can steer a push of the branch (worktree::PushSettings);
  // when they cannot be read: "read push settings: %w".
  base::Result<workflow::Prepared> Prepare(const base::Context& ctx, const std::string& owner,
                                           const std::string& repo, const std::string& base, std::int64_t issue,
                                           const std::string& title, const std::string& body,
                                           const std::string& labels) override;
  // The service's push of `branch` for this task's owner, repository and
  // issue; `dir` is not used. Nothing is pushed when the settings recorded at
  // prepare are missing, cannot be read again, or were changed since (the
  // run's code can write them): "push <branch>: the run changed the
  // worktree's git setting <name>; nothing was pushed".
  base::Error Push(const base::Context& ctx, const std::string& dir, const std::string& branch) override;
  // The local manager's operations, arguments unchanged.
  base::Result<bool> CommitAll(const base::Context& ctx, const std::string& dir, const std::string& message) override;
  base::Result<std::string> Diff(const base::Context& ctx, const std::string& dir, const std::string& base) override;
  base::Result<std::vector<std::string>> ChangedFiles(const base::Context& ctx, const std::string& dir,
                                                      const std::string& base) override;
  base::Result<std::int64_t> ChangedLines(const base::Context& ctx, const std::string& dir,
                                          const std::string& base) override;

 private:
  worktreerpc::Client push_;
  worktree::Manager local_;
  std::string owner_;
  std::string repo_;
  std::int64_t issue_ = 0;
  std::string local_dir_;
  std::optional<std::vector<worktree::ConfigEntry>> push_settings_;  // set by Prepare
};

// Answers one task-run request on `conn`'s delivery thread: decodes it, runs
// it (RunTask with agentexec::DefaultRunnerFactory in `mount`, in production
// container::kMountDir) under `ctx`, the process context, and replies through
// RespondTaskRun, fitted to the connection's maximum payload. Refused before
// any work, with the warning "taskrun request refused" (subject, reply,
// reason): a request whose reply subject begins with "$" or holds a wildcard
// token ("*", ">"), which is not answered either. A body that is not a
// request, or names no task, is answered with "decode taskrun request:
// <cause>" and nothing runs; on a mount dedicated to a task, a request for
// another task is answered with "task <id> is not this worker's task <id>"
// (and the same warning) and nothing runs. Every outcome is logged and
// answered; nothing is returned. Blocks for the whole run.
void HandleTaskRun(const base::Context& ctx, const infrastructure::eventbus::nats::CoreMessage& msg,
                   const infrastructure::eventbus::nats::Conn& conn, const base::Logger& log, TaskMount& mount);

// Runs one task: the workflow registry, routing, the task context over the
// services on `conn` (each request bounded by kRPCTimeout), the hybrid trees
// on `mount.dir` and a runner from `factory` for the request's providers; then
// the workflow. The registry holds the skill workflows of the mount only when
// the worker vouches that no other repository's code ran there: the mount is
// dedicated to this task, or the last run served prepared this task's owner
// and repository in it; otherwise the built-in workflows alone, with the
// warning "skill workflows of the mount not loaded" (task, repo, reason).
// After the workflow `mount.served` is this task's repository when its
// worktree was prepared or the mount held it already, none otherwise. The registry and the workflow run
// under a context that withholds the providers' API-key variables from every
// process the run starts (the scripts' helper included). The reply holds the
// task record as the workflow left it and the outcome's status, empty when
// the run ended without one (a failed stage parks the task; that is not an
// error here). Errors: "no agent runner configured for task <id>" when the
// factory gives none. `req.task` must be set.
base::Result<taskrun::Response> RunTask(const base::Context& ctx, const infrastructure::eventbus::nats::Conn& conn,
                                        const agentexec::RunnerFactory& factory, TaskMount& mount,
                                        const base::Logger& log, taskrun::Request req);

// Replies to `msg` with `resp` (an empty reply when null) carrying `run_err`'s
// text as its error when set, in at most `max_payload` bytes (0: no bound):
// the task's notes, park reason and plan are cut to fit
// (natsrpc::FitPayload); a reply that still does not fit carries no task and
// the error "the task record exceeded the maximum payload of N bytes" (logged
// "taskrun reply without its task"). A reply that cannot be encoded is logged
// as "taskrun encode response failed", one that cannot be sent (no reply
// subject, a closed connection) as "taskrun respond failed".
void RespondTaskRun(const infrastructure::eventbus::nats::CoreMessage& msg, const taskrun::Response* resp,
                    const base::Error& run_err, const base::Logger& log, std::int64_t max_payload = 0);

}  // namespace ostrel::worker
