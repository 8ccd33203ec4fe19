// The task-run exchange: the request that asks the worker to run a whole
// workflow over one issue, and the reply it gets, as JSON with Go's rules, and
// the subject a task's own runs arrive on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "internal/agentexec/protocol.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace ostrel::taskrun {

// The subject of every task run, and the queue group of the shared workers.
inline constexpr std::string_view kSubjectAll = "ostrel.taskrun.>";
inline constexpr std::string_view kQueueGroup = "ostrel-taskrun-workers";

// One task run to do. Every key is written; an absent member is null.
struct Request {
  std::optional<store::Task> task{};  // required; null or missing: no run
  config::Repo repo{};
  config::TaskConfig cfg{};
  // The model providers the agent stages may use, by provider id.
  std::optional<std::map<std::string, agentexec::Provider>> providers{};

  bool operator==(const Request&) const = default;
};

// The reply. "error" is left out when empty.
struct Response {
  std::optional<store::Task> task{};  // as the workflow left it; null when no run took place
  std::string status{};               // the outcome's status; empty when the run ended without one
  std::string error{};                // what prevented the run; a failed stage does not set it

  bool operator==(const Response&) const = default;
};

// "ostrel.taskrun.<id>", the id in decimal.
std::string SubjectForTask(std::int64_t task_id);

// JSON forms with Go's rules (keys folded on reading, unknown keys ignored, a
// wrong type fails the decoding, a bad duration in "cfg" ends it at once);
// Go's type names ("taskrun.Request") in errors.
void ToJSON(base::json::Writer& w, const Request& r);
base::Error FromJSON(const base::json::Value& v, Request& r);
void ToJSON(base::json::Writer& w, const Response& r);
base::Error FromJSON(const base::json::Value& v, Response& r);
std::string_view GoName(const Request*);
std::string_view GoName(const Response*);

}  // namespace ostrel::taskrun
