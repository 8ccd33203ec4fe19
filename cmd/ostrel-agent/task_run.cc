#include "cmd/ostrel-agent/task_run.h"

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "internal/eventbus/eventbus.h"
#include "internal/agentexec/handler.h"
#include "internal/forgerpc/forgerpc.h"
#include "internal/natsrpc/natsrpc.h"
#include "internal/storerpc/storerpc.h"
#include "internal/workflow/skillbuild/builtins.h"
#include "internal/workflow/skillbuild/skillbuild.h"
#include "internal/workflow/wfeval/wfeval.h"
#include "internal/workflow/wfextract/wfextract.h"

namespace ostrel::worker {

using infrastructure::eventbus::nats::Conn;
using infrastructure::eventbus::nats::CoreMessage;

HybridTrees::HybridTrees(worktreerpc::Client push, worktree::Manager local, std::string owner, std::string repo,
                         std::int64_t issue, std::string local_dir)
    : push_(std::move(push)),
      local_(std::move(local)),
      owner_(std::move(owner)),
      repo_(std::move(repo)),
      issue_(issue),
      local_dir_(std::move(local_dir)) {}

base::Result<workflow::Prepared> HybridTrees::Prepare(const base::Context& ctx, const std::string& owner,
                                                      const std::string& repo, const std::string& base,
                                                      std::int64_t issue, const std::string& title,
                                                      const std::string& body, const std::string& labels) {
  base::Result<workflow::Prepared> prepared = push_.Prepare(ctx, owner, repo, base, issue, title, body, labels);
  if (!prepared.ok()) return prepared.error();
  // What says where the branch goes, before any code of the run has run in
  // the copy; Push compares it.
  base::Result<std::vector<worktree::ConfigEntry>> settings = worktree::PushSettings(local_dir_, prepared->branch);
  if (!settings.ok()) return base::Errorf("read push settings: {}", base::W{settings.error()});
  push_settings_ = std::move(*settings);
  // The service's directory is its own; this worker sees the same copy here.
  return workflow::Prepared{.dir = local_dir_, .branch = std::move(prepared->branch)};
}

base::Error HybridTrees::Push(const base::Context& ctx, const std::string&, const std::string& branch) {
  if (!push_settings_) {
    return base::Errorf("push {}: the worktree's push settings were not recorded at prepare; nothing was pushed",
                        branch);
  }
  base::Result<std::vector<worktree::ConfigEntry>> now = worktree::PushSettings(local_dir_, branch);
  if (!now.ok()) {
    return base::Errorf("push {}: read push settings: {}; nothing was pushed", branch, base::W{now.error()});
  }
  if (std::optional<std::string> changed = worktree::FirstChangedSetting(*push_settings_, *now)) {
    return base::Errorf("push {}: the run changed the worktree's git setting {}; nothing was pushed", branch,
                        *changed);
  }
  return push_.Push(ctx, owner_, repo_, issue_, branch);
}

base::Result<bool> HybridTrees::CommitAll(const base::Context& ctx, const std::string& dir,
                                          const std::string& message) {
  return local_.CommitAll(ctx, dir, message);
}

base::Result<std::string> HybridTrees::Diff(const base::Context& ctx, const std::string& dir,
                                            const std::string& base) {
  return local_.Diff(ctx, dir, base);
}

base::Result<std::vector<std::string>> HybridTrees::ChangedFiles(const base::Context& ctx, const std::string& dir,
                                                                 const std::string& base) {
  return local_.ChangedFiles(ctx, dir, base);
}

base::Result<std::int64_t> HybridTrees::ChangedLines(const base::Context& ctx, const std::string& dir,
                                                     const std::string& base) {
  return local_.ChangedLines(ctx, dir, base);
}

namespace {

// Why the mount's skill workflows may not serve `task`; empty when the worker
// vouches for the mount.
std::string SkillWorkflowsRefusal(const TaskMount& mount, const store::Task& task) {
  if (mount.task_id) return *mount.task_id == task.id ? "" : "the mount is dedicated to another task";
  if (!mount.served) {
    return "the worker has not prepared the mount for a task since it started, or the last prepare failed";
  }
  if (*mount.served != TaskMount::Repo{task.owner, task.repo}) {
    return fmt::format("the mount last served {}/{}", mount.served->owner, mount.served->name);
  }
  return "";
}

}  // namespace

void HandleTaskRun(const base::Context& ctx, const CoreMessage& msg, const Conn& conn, const base::Logger& log,
                   TaskMount& mount) {
  if (eventbus::RefusedReplySubject(msg.Reply())) {
    // Not answered: the answer would go where the requester pointed it.
    log.Warn("taskrun request refused",
             {{"subject", msg.Subject()}, {"reply", msg.Reply()}, {"reason", "reply subject not allowed"}});
    return;
  }
  const std::int64_t max_payload = conn.MaxPayload();
  taskrun::Request req;
  base::Error err = base::json::Unmarshal(std::string(msg.Data()), req);
  if (!err && !req.task) err = base::Error::New("no task record");
  if (err) {
    log.Error("taskrun decode failed", {{"err", err}});
    RespondTaskRun(msg, nullptr, base::Errorf("decode taskrun request: {}", base::W{err}), log, max_payload);
    return;
  }
  const std::int64_t task_id = req.task->id;
  if (mount.task_id && task_id != *mount.task_id) {
    base::Error other = base::Errorf("task {} is not this worker's task {}", task_id, *mount.task_id);
    log.Warn("taskrun request refused", {{"subject", msg.Subject()}, {"task", task_id}, {"reason", other}});
    RespondTaskRun(msg, nullptr, other, log, max_payload);
    return;
  }
  log.Info("running task",
           {{"task", task_id}, {"repo", req.repo.FullName()}, {"issue", req.task->issue_number}});
  base::Result<taskrun::Response> resp =
      RunTask(ctx, conn, agentexec::DefaultRunnerFactory, mount, log, std::move(req));
  if (!resp.ok()) {
    log.Error("task run failed", {{"task", task_id}, {"err", resp.error()}});
    RespondTaskRun(msg, nullptr, resp.error(), log, max_payload);
    return;
  }
  log.Info("task run complete", {{"task", task_id}, {"status", resp->status}});
  RespondTaskRun(msg, &*resp, {}, log, max_payload);
}

base::Result<taskrun::Response> RunTask(const base::Context& ctx, const Conn& conn,
                                        const agentexec::RunnerFactory& factory, TaskMount& mount,
                                        const base::Logger& log, taskrun::Request req) {
  const std::string& work_dir = mount.dir;
  const std::map<std::string, agentexec::Provider> providers = req.providers.value_or(
      std::map<std::string, agentexec::Provider>{});
  // No process the run starts gets the request's API-key variables, its
  // agents' no more than the repository's commands or the helper of its
  // scripts (started as soon as the registry loads a skill's plugins).
  const base::Context run_ctx = base::WithWithheldEnv(ctx, agentexec::KeyEnvNames(providers));
  // The run's script interpreters (skill stage plugins, stage scripts) end
  // with it, and so does the gate helper it makes ahead.
  workflow::wfextract::RunScope scripts(run_ctx);
  // Skill workflows are built before prepare, from whatever the mount holds:
  // only from a checkout of this task's repository that no other
  // repository's code has touched since.
  base::Result<workflow::Registry> registry = workflow::skillbuild::Builtins();
  if (std::string refusal = SkillWorkflowsRefusal(mount, *req.task); refusal.empty()) {
    registry = workflow::skillbuild::BuildRegistry(run_ctx, work_dir);
  } else {
    log.Warn("skill workflows of the mount not loaded",
             {{"task", req.task->id}, {"repo", req.task->owner + "/" + req.task->repo}, {"reason", refusal}});
  }
  if (!registry.ok()) return base::Errorf("build registry: {}", base::W{registry.error()});
  const workflow::Workflow wf = workflow::Route(*req.task, *registry);

  HybridTrees trees(worktreerpc::Client(conn, kRPCTimeout), worktree::Manager{.work_dir = work_dir},
                    req.task->owner, req.task->repo, req.task->issue_number, work_dir);

  std::unique_ptr<agentexec::Runner> runner = factory ? factory(providers, log) : nullptr;
  if (!runner) return base::Errorf("no agent runner configured for task {}", req.task->id);

  forgerpc::Client forge(conn, kRPCTimeout);
  storerpc::Client store(conn, kRPCTimeout, log);

  // As the request names it: the run's code can rewrite the task record.
  TaskMount::Repo ran{req.task->owner, req.task->repo};
  workflow::TaskContext tc;
  tc.task = std::move(*req.task);
  tc.repo = std::move(req.repo);
  tc.cfg = req.cfg.ToConfig();
  tc.forge = &forge;
  tc.store = &store;
  tc.trees = &trees;
  tc.agent = runner.get();
  tc.log = log;
  tc.custom_stages = [log](const base::Context& c, const std::string& dir) {
    return workflow::wfeval::Discover(c, dir, log);
  };

  workflow::Run(run_ctx, wf, tc);

  // The mount now holds this run's repository when the run prepared it, or
  // when it held it before (a workflow of that repository that did not
  // prepare); after a prepare that failed it may hold anything.
  if (!tc.dir.empty() || mount.served == ran) {
    mount.served = std::move(ran);
  } else {
    mount.served.reset();
  }

  // A failed stage parks the task whatever outcome it had set: no status then.
  std::string status = tc.parked_by_failed_stage ? std::string() : tc.outcome.status;
  return taskrun::Response{.task = std::move(tc.task), .status = std::move(status)};
}

void RespondTaskRun(const CoreMessage& msg, const taskrun::Response* resp, const base::Error& run_err,
                    const base::Logger& log, std::int64_t max_payload) {
  taskrun::Response out = resp ? *resp : taskrun::Response{};
  if (run_err) out.error = run_err.message();
  std::vector<natsrpc::CuttableText> texts;
  if (out.task) {
    texts = {{"notes", &out.task->notes}, {"park_reason", &out.task->park_reason}, {"plan", &out.task->plan}};
  }
  base::Result<std::string> body = natsrpc::MarshalToFit("taskrun reply", max_payload, out, texts, log);
  if (!body.ok() && base::Is(body.error(), natsrpc::ErrPayloadTooLarge)) {
    // Something always goes back: the outcome without the record.
    log.Warn("taskrun reply without its task", {{"err", body.error()}});
    out.task.reset();
    out.error = fmt::format("the task record exceeded the maximum payload of {} bytes", max_payload);
    body = base::json::Marshal(out);
  }
  if (!body.ok()) {
    log.Error("taskrun encode response failed", {{"err", body.error()}});
    return;
  }
  if (base::Error err = msg.Respond(*body)) log.Error("taskrun respond failed", {{"err", err}});
}

}  // namespace ostrel::worker
