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
#include "base/log.h"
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
// never retried. A request larger than the connection's maximum payload has
// the texts of the run cut (natsrpc::FitPayload: the task's notes, park
// reason and plan; a transition's detail), never the request's own (title,
// body, labels); when it still does not fit it is not sent: the warning
// "store request not sent" (subject, task, err) and the error
// natsrpc::ErrPayloadTooLarge. Failures otherwise: natsrpc::Call's, or the
// store's refusal as a plain error with its text. Safe from any thread.
struct Client final : store::WorkflowStore {
  explicit Client(infrastructure::eventbus::nats::Conn c,
                  base::Clock::duration t = natsrpc::kDefaultTimeout,
                  base::Logger l = base::DefaultLogger())
      : conn(std::move(c)), timeout(t), log(std::move(l)) {}

  infrastructure::eventbus::nats::Conn conn;
  base::Clock::duration timeout;  // see natsrpc::Client
  base::Logger log;               // the warnings of cut and unsent requests

  base::Error Update(const base::Context& ctx, const store::Task& task) override;
  base::Error Transition(const base::Context& ctx, std::int64_t task_id, const std::string& from,
                         const std::string& to, const std::string& detail) override;

 private:
  natsrpc::Client Rpc() const { return {conn, timeout}; }
  // Sends `body`, fitted to the maximum payload, of the request for task `id`.
  base::Error Send(const base::Context& ctx, std::string_view subject, std::int64_t id,
                   const base::Result<std::string>& body);
};

}  // namespace ostrel::storerpc
