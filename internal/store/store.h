// The task record that the orchestrator, the task store and the worker
// exchange, and the interface through which a workflow persists it and
// reports its status changes to the task store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ostrel::store {

// The source of a task that has no issue on the forge.
inline constexpr std::string_view kSourceChat = "chat";

// One task. JSON keys are the member names, all always written.
struct Task {
  std::int64_t id = 0;
  std::string owner{};
  std::string repo{};
  std::int64_t issue_number = 0;
  std::string title{};
  std::string body{};
  std::string labels{};  // comma-separated
  std::string status{};  // the store's; the worker reports changes through Transition
  std::string workflow{};
  std::string stage{};
  std::string branch{};
  std::string plan{};
  std::string notes{};  // one "- " line per note
  std::int64_t pr_number = 0;
  std::int64_t tokens_used = 0;
  std::int64_t iterations = 0;
  std::int64_t attempt = 0;
  std::string park_reason{};
  std::int64_t retry_count = 0;  // carried
  std::int64_t watch_comment_id = 0;
  std::string source{};    // "chat": no issue on the forge
  std::string identity{};  // carried

  // True unless Source is exactly "chat": forge-backed tasks get issue
  // comments, state labels and issue references.
  bool IsForgeBacked() const { return source != kSourceChat; }

  bool operator==(const Task&) const = default;
};

// JSON form with Go's rules (keys folded on reading, unknown keys ignored,
// int64 ids exact over their whole range, a wrong type fails the decoding).
void ToJSON(base::json::Writer& w, const Task& t);
base::Error FromJSON(const base::json::Value& v, Task& t);
std::string_view GoName(const Task*);

// The task store as a workflow sees it. Implementations may be called from
// any one thread at a time.
class WorkflowStore {
 public:
  virtual ~WorkflowStore() = default;
  // Stores the whole record as it now stands.
  virtual base::Error Update(const base::Context& ctx, const Task& task) = 0;
  // Changes the stored status of the task from `from` to `to`, recording
  // `detail`.
  virtual base::Error Transition(const base::Context& ctx, std::int64_t task_id, const std::string& from,
                                 const std::string& to, const std::string& detail) = 0;
};

}  // namespace ostrel::store
