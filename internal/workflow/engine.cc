/*
 * Executes a workflow's stages in order over one TaskContext, reporting each to the store, the log
 * and the event bus. Run stops at the first stage that fails or sets tc.outcome, and parks the
 * task if the stages run out first. CallStage turns exceptions into errors, so that a throwing
 * stage is handled like one that returns an error. Finish and Park record the end of the run
 * through a ClosingContext, which still works after the run's context has ended. Failures of the
 * store are logged and do not alter the course of the run.
 */
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>

#include "internal/scripthost/scripthost.h"
#include "internal/workflow/workflow.h"
#include "internal/workflow/workflow_internal.h"

namespace ostrel::workflow {
namespace {

// Becomes the park reason when every stage passed and none set an outcome, which includes a
// workflow without stages.
constexpr char kNoOutcome[] = "workflow ended without an outcome (definition bug)";

// The context of the closing store and forge calls (finish, park): the run's
// own while it lasts; once it has ended, one of kClosingTimeout detached from
// it, so that what a stage did just before shutdown is still recorded.
class ClosingContext {
 public:
  // Only a reference is kept, so the run's context must outlive this object.
  explicit ClosingContext(const base::Context& run) : run_(run) {}
  ClosingContext(const ClosingContext&) = delete;
  ClosingContext& operator=(const ClosingContext&) = delete;
  ~ClosingContext() {
    // cancel_ is assigned together with own_, so it may be called only when own_ is set.
    if (own_) cancel_();
  }

  // Decides afresh at each call, so a context that ends between two closing calls is replaced from
  // then on. The substitute is made once: the up to four calls in Park share a single
  // kClosingTimeout.
  const base::Context& Get() {
    if (!run_.Done()) return run_;
    if (!own_) std::tie(own_, cancel_) = base::WithTimeout(base::Context::Background(), kClosingTimeout);
    return *own_;
  }

 private:
  const base::Context& run_;
  std::optional<base::Context> own_;
  base::CancelFunc cancel_;
};

// An error carrying a fault, as a script call that met one returns it.
base::Error FaultError(std::string value) {
  // Copied before value is moved into the Fault, as both the message and the Fault need the text.
  std::string text = value;
  return base::Error::Wrapping(std::move(text), {}, std::make_shared<const scripthost::Fault>(std::move(value)));
}

// Store failures do not change the run; they are logged so that a lost
// update leaves a trace.
void StoreUpdate(const base::Context& ctx, const TaskContext& tc, const base::Logger& log) {
  // Without a store the run goes on unrecorded.
  if (!tc.store) return;
  if (base::Error err = tc.store->Update(ctx, tc.task)) log.Warn("task store update failed", {{"err", err}});
}

void StoreTransition(const base::Context& ctx, const TaskContext& tc, const base::Logger& log,
                     std::string_view to, const std::string& detail) {
  if (!tc.store) return;
  // Names "running" as the state the task leaves; the engine makes no transition from another one.
  if (base::Error err = tc.store->Transition(ctx, tc.task.id, std::string(kStatusRunning), std::string(to), detail)) {
    log.Warn("task store transition failed", {{"to", to}, {"err", err}});
  }
}

// Callers check IsForgeBacked first, because a task without an issue has no number to label.
void SetStateLabel(const base::Context& ctx, const TaskContext& tc, const std::string& label) {
  if (!tc.forge) return;
  tc.forge->SetStateLabel(ctx, tc.task.owner, tc.task.repo, tc.task.issue_number, label,
                          tc.cfg.dispatch.LabelValues());
}

void Park(ClosingContext& closing, TaskContext& tc, const std::string& reason, const base::Logger& log) {
  // Set before the update so that the stored task already holds the reason when its status
  // changes.
  tc.task.park_reason = reason;
  StoreUpdate(closing.Get(), tc, log);
  StoreTransition(closing.Get(), tc, log, kStatusParked, reason);
  tc.Emit("parked", tc.task.stage, reason);
  // Tasks that do not come from the forge end here: there is no issue to label or comment on.
  if (!tc.task.IsForgeBacked()) return;
  SetStateLabel(closing.Get(), tc, tc.cfg.dispatch.StateLabel(config::kStateParked));
  if (!tc.forge) return;
  base::Result<std::int64_t> posted =
      tc.forge->Comment(closing.Get(), tc.task.owner, tc.task.repo, tc.task.issue_number, ParkComment(reason));
  // The parked state is already recorded at this point, so a lost comment is only logged.
  if (!posted.ok()) tc.log.Error("failed to post park comment", {{"err", posted.error()}});
}

void Finish(ClosingContext& closing, TaskContext& tc, const base::Logger& log) {
  const Outcome outcome = tc.outcome;
  // A stage may park by outcome instead of by error; going through Park gives it the same reason
  // field, label and comment.
  if (outcome.status == kStatusParked) {
    Park(closing, tc, outcome.detail, log);
    return;
  }
  StoreUpdate(closing.Get(), tc, log);
  StoreTransition(closing.Get(), tc, log, outcome.status, outcome.detail);
  if (tc.task.IsForgeBacked()) SetStateLabel(closing.Get(), tc, StateLabelFor(tc.cfg.dispatch, outcome.status));
  tc.Emit("outcome", tc.task.stage, outcome.detail, {{"status", outcome.status}});
  log.Info("workflow finished", {{"status", outcome.status}});
}

}  // namespace

// Uses the words of Go's nil dereference panic and carries them as a fault, so it looks the same
// as one raised by a script.
base::Error NilDereference() {
  return FaultError("runtime error: invalid memory address or nil pointer dereference");
}

base::Error CallStage(const base::Context& ctx, const Stage& stage, TaskContext& tc) {
  // Result needs a value type, and a stage that succeeds has nothing to return.
  struct Done {};
  base::Result<Done> r = scripthost::Safe<Done>(stage.name, [&]() -> base::Result<Done> {
    base::Error err;
    // Caught inside the callback, so that no C++ exception passes through scripthost::Safe; each
    // becomes an error that carries a fault.
    try {
      // A stage without an operation faults as Go's call of a nil function does.
      if (!stage.run) return NilDereference();
      err = stage.run(ctx, tc);
    } catch (const std::exception& e) {
      return FaultError(e.what());
    } catch (...) {
      return FaultError("unknown exception");
    }
    if (err) return err;
    return Done{};
  });
  return r.error();
}

// n counts bytes of text, and the mark is added on top. With n = 4, "abcdef" becomes "abcd" plus
// the mark, while "abcd" is returned unchanged.
std::string Clip(std::string_view text, std::size_t n) {
  if (n >= text.size()) return std::string(text);
  std::string out(text.substr(0, n));
  out += "\n\u2026(truncated)";
  return out;
}

// Markdown closes a block at a fence at least as long as the opening one, so the fence is one
// backtick longer than the longest run in the text, and never under three. A text containing three
// in a row gets a fence of four.
std::string FencedBlock(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string out;
  // Room for the text, both fences and the two newlines.
  out.reserve(text.size() + 2 * fence.size() + 2);
  out += fence;
  out += '\n';
  out += text;
  out += '\n';
  out += fence;
  return out;
}

std::string StateLabelFor(const config::Dispatch& dispatch, std::string_view status) {
  if (status == kStatusPROpen) return dispatch.StateLabel(config::kStatePR);
  if (status == kStatusWaitingHuman) return dispatch.StateLabel(config::kStateWaiting);
  if (status == kStatusParked) return dispatch.StateLabel(config::kStateParked);
  if (status == kStatusDead) return dispatch.StateLabel(config::kStateDead);
  // Any other status has no label, and the caller receives an empty one.
  return {};
}

std::string ParkComment(std::string_view reason) {
  // Clipped before it is fenced; the other way round, a long reason would lose its closing fence.
  return fmt::format("**ostrel parked this task.**\n\n{}\n\nThe worktree is kept for inspection.",
                     FencedBlock(Clip(reason, 3000)));
}

void TaskContext::Emit(std::string_view kind, std::string_view stage, std::string_view detail,
                       events::Data data) const {
  // The bus is optional; without one, events are dropped.
  if (!bus) return;
  bus->Publish({.kind = std::string(kind),
                .task_id = task.id,
                .repo = task.owner + "/" + task.repo,
                .issue = task.issue_number,
                .workflow = task.workflow,
                .stage = std::string(stage),
                .detail = std::string(detail),
                .data = std::move(data)});
}

void Run(const base::Context& ctx, const Workflow& wf, TaskContext& tc) {
  tc.task.workflow = wf.name;
  const base::Logger log =
      tc.log.With({{"workflow", wf.name}, {"repo", tc.repo.FullName()}, {"issue", tc.task.issue_number}});
  ClosingContext closing(ctx);
  for (const Stage& stage : wf.stages) {
    // Set before the update, so that the store names the stage about to run. Park and Finish later
    // read it for their events.
    tc.task.stage = stage.name;
    StoreUpdate(ctx, tc, log);
    log.Info("stage starting", {{"stage", stage.name}});
    tc.Emit("stage_start", stage.name, "");

    // The steady clock keeps the duration right when the system time is changed during a stage.
    const auto start = std::chrono::steady_clock::now();
    const base::Error err = CallStage(ctx, stage, tc);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    events::Data data{{"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}};
    // Only a failed stage has the "error" key; the finish event itself is sent either way, before
    // the run decides how to go on.
    if (err) data["error"] = err.message();
    tc.Emit("stage_finish", stage.name, "", std::move(data));

    // A failure after the context ended is put down to the interruption: the task is neither
    // parked nor moved to another status. A stage that succeeded in spite of it falls through, and
    // its outcome is still recorded.
    if (err && ctx.Done()) {
      log.Info("stage interrupted", {{"stage", stage.name}, {"err", err}});
      return;
    }
    if (err) {
      const std::string reason = fmt::format("stage {}: {}", stage.name, err.message());
      log.Warn("stage failed  --  parking", {{"stage", stage.name}, {"err", err}});
      // Set here alone, which tells a failed stage from one that asked for parking and from a
      // missing outcome.
      tc.parked_by_failed_stage = true;
      Park(closing, tc, reason, log);
      return;
    }
    // The first outcome wins and the remaining stages are skipped, as when the diff cap parks a
    // task before the pull request is opened.
    if (!tc.outcome.status.empty()) {
      Finish(closing, tc, log);
      return;
    }
  }
  Park(closing, tc, kNoOutcome, log);
}

}  // namespace ostrel::workflow
