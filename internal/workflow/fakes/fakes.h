// Recording fakes of what a workflow reaches outside: the forge (Forger), the
// task store (WorkflowStore), the working trees (Trees) and the agent runner.
// Every call is recorded, with its arguments, in one CallLog shared by the
// fakes, so that tests can check the order across services; each operation
// answers from a Script of answers and failures, one per call. For tests
// only; never linked into the worker.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/agentexec/protocol.h"
#include "internal/store/store.h"
#include "internal/workflow/workflow.h"

namespace ostrel::workflow::fakes {

// One recorded call.
struct Call {
  // "<service>.<operation>": "forge.Comment", "store.Update", "trees.Prepare",
  // "agent.Run", ...
  std::string method{};
  // The arguments after the context, in order, as text: integers in
  // decimal, lists joined by ",", a task or agent request as its JSON.
  std::vector<std::string> args{};
  // The call's context had ended when the call was made.
  bool ctx_done = false;
  // Time left to the call's context's deadline; none without a deadline.
  std::optional<base::Clock::duration> ctx_remaining{};
  // Typed copies: the task of store.Update, the request of agent.Run.
  std::optional<store::Task> task{};
  std::optional<agentexec::Request> request{};
};

// The calls of all the fakes that share it, in order. Thread-safe.
class CallLog {
 public:
  void Add(Call call);
  std::vector<Call> Calls() const;
  // The method of each call, in order.
  std::vector<std::string> Methods() const;
  // The calls of one method, in order.
  std::vector<Call> Of(std::string_view method) const;
  // Each call as one line, in order: its method, ": " and its arguments
  // joined by " | ".
  std::vector<std::string> Lines() const;
  // Runs fn after each call is recorded (on the calling thread), to act at a
  // given point, for instance to end a context.
  void OnCall(std::function<void(const Call&)> fn);
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::function<void(const Call&)> on_call_;
};

// The answers of one operation: the queued ones are given one per call, in
// order; then every call gets the fallback. Thread-safe.
template <typename T>
class Script {
 public:
  explicit Script(T fallback) : fallback_(std::move(fallback)) {}

  // Queues the answer of the next call not yet answered.
  Script& Then(T answer) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(answer));
    return *this;
  }
  // The answer once the queue is used up.
  Script& Otherwise(T answer) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(answer);
    return *this;
  }
  T Next() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return fallback_;
    T answer = std::move(queue_.front());
    queue_.pop_front();
    return answer;
  }

 private:
  std::mutex mu_;
  std::deque<T> queue_;
  T fallback_;
};

// Forger. Answers by default: success, comment id 0, pull request number 0.
class FakeForge : public Forger {
 public:
  explicit FakeForge(CallLog& log) : log_(log) {}

  Script<base::Error> close_issue{base::Error()};
  Script<base::Result<std::int64_t>> comment{std::int64_t{0}};
  Script<base::Result<std::int64_t>> create_pr{std::int64_t{0}};

  base::Error CloseIssue(const base::Context& ctx, const std::string& owner, const std::string& repo,
                         std::int64_t number, const std::string& comment) override;
  base::Result<std::int64_t> Comment(const base::Context& ctx, const std::string& owner, const std::string& repo,
                                     std::int64_t number, const std::string& body) override;
  base::Result<std::int64_t> CreatePR(const base::Context& ctx, const std::string& owner, const std::string& repo,
                                      const std::string& title, const std::string& head, const std::string& base,
                                      const std::string& body) override;
  void SetStateLabel(const base::Context& ctx, const std::string& owner, const std::string& repo,
                     std::int64_t number, const std::string& label, const std::vector<std::string>& known) override;

 private:
  CallLog& log_;
};

// WorkflowStore. Answers by default: success.
class FakeStore : public store::WorkflowStore {
 public:
  explicit FakeStore(CallLog& log) : log_(log) {}

  Script<base::Error> update{base::Error()};
  Script<base::Error> transition{base::Error()};

  base::Error Update(const base::Context& ctx, const store::Task& task) override;
  base::Error Transition(const base::Context& ctx, std::int64_t task_id, const std::string& from,
                         const std::string& to, const std::string& detail) override;

 private:
  CallLog& log_;
};

// Trees. Answers by default: an empty Prepared, success, a commit made, an
// empty patch, no files, 0 lines.
class FakeTrees : public Trees {
 public:
  explicit FakeTrees(CallLog& log) : log_(log) {}

  // When set, CommitAll, Diff, ChangedFiles and ChangedLines are recorded and
  // then answered by it instead of their scripts (for instance by a real
  // working tree). Borrowed.
  Trees* behind = nullptr;

  Script<base::Result<Prepared>> prepare{Prepared{}};
  Script<base::Error> push{base::Error()};
  Script<base::Result<bool>> commit_all{true};
  Script<base::Result<std::string>> diff{std::string()};
  Script<base::Result<std::vector<std::string>>> changed_files{std::vector<std::string>{}};
  Script<base::Result<std::int64_t>> changed_lines{std::int64_t{0}};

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
  CallLog& log_;
};

// A result that answers req: its identity (version 1, task id, attempt,
// stage) and `status`, with the stop reason "finished" for "passed".
agentexec::Result Echo(const agentexec::Request& req, std::string status = "passed");

// An answer of the fake runner, made from the request it answers.
using RunAnswer = std::function<agentexec::RunOutcome(const agentexec::Request& req)>;

// The answer `outcome`, whatever the request.
RunAnswer Returns(agentexec::RunOutcome outcome);

// agentexec::Runner, recording "agent.Run" with the working directory and
// the request. Answers by default: Echo(req), no error.
class FakeRunner : public agentexec::Runner {
 public:
  explicit FakeRunner(CallLog& log) : log_(log) {}

  // When set, every call is recorded and then run by it instead of the
  // script (for instance by the in-process runner). Borrowed.
  agentexec::Runner* behind = nullptr;

  Script<RunAnswer> run{[](const agentexec::Request& req) { return agentexec::RunOutcome{Echo(req), {}}; }};

  agentexec::RunOutcome Run(const base::Context& ctx, const std::string& work_dir,
                            const agentexec::Request& req) override;

 private:
  CallLog& log_;
};

// A JSON logger that keeps the records it writes, to check what a stage
// logged. Loggers from it may outlive it. Thread-safe.
class LogRecorder {
 public:
  // A logger writing here, from the debug level up.
  base::Logger Logger() const;
  // The records with this message, in order, parsed (of two members with
  // one key, the last).
  std::vector<nlohmann::json> Logged(std::string_view msg) const;
  // Every line as written, in order.
  std::vector<std::string> Lines() const;

 private:
  struct Kept {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Kept> lines_ = std::make_shared<Kept>();
};

// One of each fake over one log, and a task context wired to them.
struct Fakes {
  CallLog log;
  FakeForge forge{log};
  FakeStore store{log};
  FakeTrees trees{log};
  FakeRunner agent{log};

  // Points tc's forge, store, trees and agent at these fakes.
  void Attach(TaskContext& tc) {
    tc.forge = &forge;
    tc.store = &store;
    tc.trees = &trees;
    tc.agent = &agent;
  }
};

}  // namespace ostrel::workflow::fakes
