/*
 * Stands in for the forge, the store, the worktrees and the agent runner by recording each call
 * and then giving a scripted answer. A method packs its arguments and the state of its context
 * into a Call, adds that to the log, and only then takes the next answer, so failing calls are
 * recorded too and a hook on the log runs before the answer is chosen. Some worktree methods and
 * the agent runner can instead pass the call on to another implementation set in behind. The log
 * and the log recorder guard their data with a mutex and hand out copies.
 */
#include "internal/workflow/fakes/fakes.h"

#include <fmt/format.h>

namespace ostrel::workflow::fakes {
namespace {

// No space follows the comma, and an empty list gives an empty string; tests compare this text
// exactly.
std::string Join(const std::vector<std::string>& list) { return fmt::format("{}", fmt::join(list, ",")); }

// A record that cannot be marshalled still yields an argument, so the call is not lost. No JSON
// text starts with "!", which keeps the two cases apart.
std::string JSONText(const auto& record) {
  base::Result<std::string> text = base::json::Marshal(record);
  return text.ok() ? *text : "!" + text.error().message();
}

// The context is sampled at the time of the call, because it may end before a test looks at the
// log. A context without a deadline leaves ctx_remaining empty.
Call Record(const base::Context& ctx, std::string method, std::vector<std::string> args) {
  return Call{.method = std::move(method),
              .args = std::move(args),
              .ctx_done = ctx.Done(),
              .ctx_remaining = ctx.Remaining()};
}

}  // namespace

void CallLog::Add(Call call) {
  // The hook is copied under the lock but called after its release, so it may itself read the log
  // or replace the hook; std::mutex is not recursive, and doing so under the lock would deadlock.
  // The call is already in the log by then.
  std::function<void(const Call&)> on_call;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    on_call = on_call_;
  }
  if (on_call) on_call(call);
}

std::vector<Call> CallLog::Calls() const {
  std::lock_guard lock(mu_);
  // Returned by value, so a caller can walk the calls without the lock while more are being added.
  return calls_;
}

std::vector<std::string> CallLog::Methods() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Call& c : calls_) out.push_back(c.method);
  return out;
}

// Keeps the order of the calls, and gives an empty list when the method was not called.
std::vector<Call> CallLog::Of(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

std::vector<std::string> CallLog::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Call& c : calls_) out.push_back(fmt::format("{}: {}", c.method, fmt::join(c.args, " | ")));
  return out;
}

// There is one hook, and setting another replaces it; an empty function turns it off, since Add
// tests it before calling.
void CallLog::OnCall(std::function<void(const Call&)> fn) {
  std::lock_guard lock(mu_);
  on_call_ = std::move(fn);
}

// Drops the recorded calls only; the hook stays in place, and so do the answers scripted in the
// fakes.
void CallLog::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// --- LogRecorder --------------------------------------------------------------

base::Logger LogRecorder::Logger() const {
  // The sink captures a copy of the lines_ pointer and not the recorder itself, so it does not
  // depend on the recorder's address.
  return base::Logger::JSON({.level = base::Level::kDebug, .sink = [lines = lines_](std::string_view line) {
                               std::lock_guard lock(lines->mu);
                               lines->lines.emplace_back(line);
                             }});
}

std::vector<nlohmann::json> LogRecorder::Logged(std::string_view msg) const {
  std::lock_guard lock(lines_->mu);
  std::vector<nlohmann::json> out;
  for (const std::string& line : lines_->lines) {
    // With exceptions turned off, a line that is not JSON becomes a discarded value. The is_object
    // test skips it, and also guards the lookup by key, which throws on arrays and plain values.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j["msg"] == msg) out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> LogRecorder::Lines() const {
  std::lock_guard lock(lines_->mu);
  return lines_->lines;
}

// --- FakeForge ----------------------------------------------------------------

base::Error FakeForge::CloseIssue(const base::Context& ctx, const std::string& owner, const std::string& repo,
                                  std::int64_t number, const std::string& comment) {
  log_.Add(Record(ctx, "forge.CloseIssue", {owner, repo, std::to_string(number), comment}));
  return close_issue.Next();
}

base::Result<std::int64_t> FakeForge::Comment(const base::Context& ctx, const std::string& owner,
                                              const std::string& repo, std::int64_t number,
                                              const std::string& body) {
  log_.Add(Record(ctx, "forge.Comment", {owner, repo, std::to_string(number), body}));
  return comment.Next();
}

base::Result<std::int64_t> FakeForge::CreatePR(const base::Context& ctx, const std::string& owner,
                                               const std::string& repo, const std::string& title,
                                               const std::string& head, const std::string& base,
                                               const std::string& body) {
  log_.Add(Record(ctx, "forge.CreatePR", {owner, repo, title, head, base, body}));
  return create_pr.Next();
}

void FakeForge::SetStateLabel(const base::Context& ctx, const std::string& owner, const std::string& repo,
                              std::int64_t number, const std::string& label, const std::vector<std::string>& known) {
  // The method returns nothing, so there is no answer to script. An empty label is recorded as an
  // empty argument, and the known labels become one argument.
  log_.Add(Record(ctx, "forge.SetStateLabel", {owner, repo, std::to_string(number), label, Join(known)}));
}

// --- FakeStore ----------------------------------------------------------------

base::Error FakeStore::Update(const base::Context& ctx, const store::Task& task) {
  Call call = Record(ctx, "store.Update", {JSONText(task)});
  // Keeps a copy of the task beside its JSON text, so a test can read single fields as they were
  // at this call even though the caller goes on changing its task.
  call.task = task;
  log_.Add(std::move(call));
  return update.Next();
}

base::Error FakeStore::Transition(const base::Context& ctx, std::int64_t task_id, const std::string& from,
                                  const std::string& to, const std::string& detail) {
  // The statuses are recorded as given and not checked against any stored state; a refusal has to
  // be scripted through transition.
  log_.Add(Record(ctx, "store.Transition", {std::to_string(task_id), from, to, detail}));
  return transition.Next();
}

// --- FakeTrees ----------------------------------------------------------------

base::Result<Prepared> FakeTrees::Prepare(const base::Context& ctx, const std::string& owner, const std::string& repo,
                                          const std::string& base, std::int64_t issue, const std::string& title,
                                          const std::string& body, const std::string& labels) {
  log_.Add(Record(ctx, "trees.Prepare", {owner, repo, base, std::to_string(issue), title, body, labels}));
  return prepare.Next();
}

base::Error FakeTrees::Push(const base::Context& ctx, const std::string& dir, const std::string& branch) {
  log_.Add(Record(ctx, "trees.Push", {dir, branch}));
  return push.Next();
}

base::Result<bool> FakeTrees::CommitAll(const base::Context& ctx, const std::string& dir,
                                        const std::string& message) {
  log_.Add(Record(ctx, "trees.CommitAll", {dir, message}));
  // When behind is set it gives the result, and no scripted answer is used up. Prepare and Push
  // have no such branch and are always scripted.
  if (behind) return behind->CommitAll(ctx, dir, message);
  return commit_all.Next();
}

base::Result<std::string> FakeTrees::Diff(const base::Context& ctx, const std::string& dir,
                                          const std::string& base) {
  log_.Add(Record(ctx, "trees.Diff", {dir, base}));
  if (behind) return behind->Diff(ctx, dir, base);
  return diff.Next();
}

base::Result<std::vector<std::string>> FakeTrees::ChangedFiles(const base::Context& ctx, const std::string& dir,
                                                              const std::string& base) {
  log_.Add(Record(ctx, "trees.ChangedFiles", {dir, base}));
  if (behind) return behind->ChangedFiles(ctx, dir, base);
  return changed_files.Next();
}

base::Result<std::int64_t> FakeTrees::ChangedLines(const base::Context& ctx, const std::string& dir,
                                                   const std::string& base) {
  log_.Add(Record(ctx, "trees.ChangedLines", {dir, base}));
  if (behind) return behind->ChangedLines(ctx, dir, base);
  return changed_lines.Next();
}

// --- FakeRunner ---------------------------------------------------------------

agentexec::Result Echo(const agentexec::Request& req, std::string status) {
  // Copies the identifying fields from the request, so the result matches the run it answers.
  agentexec::Result r;
  r.version = agentexec::ProtocolVersion;
  r.task_id = req.task_id;
  r.attempt = req.attempt;
  r.stage = req.stage;
  // Has to come before the next line, which moves status away. Any status other than "passed"
  // leaves stop_reason at its default.
  if (status == "passed") r.stop_reason = "finished";
  r.status = std::move(status);
  return r;
}

RunAnswer Returns(agentexec::RunOutcome outcome) {
  // The captured outcome is const inside the lambda, so each call returns a fresh copy and the
  // answer can be used more than once.
  return [outcome = std::move(outcome)](const agentexec::Request&) { return outcome; };
}

agentexec::RunOutcome FakeRunner::Run(const base::Context& ctx, const std::string& work_dir,
                                      const agentexec::Request& req) {
  Call call = Record(ctx, "agent.Run", {work_dir, JSONText(req)});
  call.request = req;
  log_.Add(std::move(call));
  if (behind) return behind->Run(ctx, work_dir, req);
  // The scripted answer is itself a function, called with the request, so it can build its outcome
  // from the task id, attempt and stage, as Echo does.
  return run.Next()(req);
}

}  // namespace ostrel::workflow::fakes
