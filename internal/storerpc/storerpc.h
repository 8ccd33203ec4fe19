// The task-store client: the whole task record and its status transitions,
// as requests over NATS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/infrastructure/eventbus/nats/conn.h"
#include "internal/natsrpc/natsrpc.h"
#include "internal/store/store.h"

namespace ostrel::storerpc {

inline constexpr std::string_view kUpdateSubject = "ostrel.store.update";
inline constexpr std::string_view kTransitionSubject = "ostrel.store.transition";

struct UpdateRequest {
  store::Task task{};  // "task": the whole record
  bool operator==(const UpdateRequest&) const = default;
};

struct TransitionRequest {
  std::int64_t task_id = 0;
  std::string from{};
  std::string to{};
  std::string detail{};
  bool operator==(const TransitionRequest&) const = default;
};

// The reply of update and transition.
struct Response {
  natsrpc::Envelope envelope{};
  bool operator==(const Response&) const = default;
};

// JSON with Go's rules; every key of the requests is always written.
void ToJSON(base::json::Writer& w, const UpdateRequest& r);
void ToJSON(base::json::Writer& w, const TransitionRequest& r);
void ToJSON(base::json::Writer& w, const Response& r);
base::Error FromJSON(const base::json::Value& v, UpdateRequest& r);
base::Error FromJSON(const base::json::Value& v, TransitionRequest& r);
base::Error FromJSON(const base::json::Value& v, Response& r);

// The workflow's WorkflowStore over the task store. Each call is one request,
// never retried. Failures: natsrpc::Call's, or the store's refusal as a plain
// error with its text. Safe from any thread.
struct Client final : store::WorkflowStore {
  explicit Client(infrastructure::eventbus::nats::Conn c,
                  base::Clock::duration t = natsrpc::kDefaultTimeout)
      : conn(std::move(c)), timeout(t) {}

  infrastructure::eventbus::nats::Conn conn;
  base::Clock::duration timeout;  // see natsrpc::Client

  base::Error Update(const base::Context& ctx, const store::Task& task) override;
  base::Error Transition(const base::Context& ctx, std::int64_t task_id, const std::string& from,
                         const std::string& to, const std::string& detail) override;

 private:
  natsrpc::Client Rpc() const { return {conn, timeout}; }
};

}  // namespace ostrel::storerpc
