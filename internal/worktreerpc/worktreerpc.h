// The worktree-service client: preparing a task branch in the service's copy
// of the repository and pushing it, as requests over NATS.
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
#include "internal/workflow/workflow.h"

namespace ostrel::worktreerpc {

inline constexpr std::string_view kPrepareSubject = "ostrel.worktree.prepare";
inline constexpr std::string_view kPushSubject = "ostrel.worktree.push";

struct PrepareRequest {
  std::string owner{};
  std::string repo{};
  std::string base{};  // the base branch
  std::int64_t issue = 0;
  std::string title{};
  std::string body{};
  std::string labels{};  // comma-separated
  bool operator==(const PrepareRequest&) const = default;
};

struct PrepareResponse {
  std::string dir{};     // the prepared directory, on the service's side
  std::string branch{};  // the task branch
  natsrpc::Envelope envelope{};
  bool operator==(const PrepareResponse&) const = default;
};

struct PushRequest {
  std::string owner{};
  std::string repo{};
  std::int64_t issue = 0;
  std::string branch{};
  bool operator==(const PushRequest&) const = default;
};

// The reply of push.
struct Response {
  natsrpc::Envelope envelope{};
  bool operator==(const Response&) const = default;
};

// JSON with Go's rules; every key but "error" is always written.
void ToJSON(base::json::Writer& w, const PrepareRequest& r);
void ToJSON(base::json::Writer& w, const PrepareResponse& r);
void ToJSON(base::json::Writer& w, const PushRequest& r);
void ToJSON(base::json::Writer& w, const Response& r);
base::Error FromJSON(const base::json::Value& v, PrepareRequest& r);
base::Error FromJSON(const base::json::Value& v, PrepareResponse& r);
base::Error FromJSON(const base::json::Value& v, PushRequest& r);
base::Error FromJSON(const base::json::Value& v, Response& r);

// Prepare and push through the worktree service. Each call is one request,
// never retried. Failures: natsrpc::Call's, or the service's refusal as a
// plain error with its text. Safe from any thread.
struct Client {
  explicit Client(infrastructure::eventbus::nats::Conn c,
                  base::Clock::duration t = natsrpc::kDefaultTimeout)
      : conn(std::move(c)), timeout(t) {}

  infrastructure::eventbus::nats::Conn conn;
  base::Clock::duration timeout;  // see natsrpc::Client

  // The directory the service prepared (on its side) and the task branch.
  base::Result<workflow::Prepared> Prepare(const base::Context& ctx, const std::string& owner,
                                           const std::string& repo, const std::string& base,
                                           std::int64_t issue, const std::string& title,
                                           const std::string& body, const std::string& labels) const;
  base::Error Push(const base::Context& ctx, const std::string& owner, const std::string& repo,
                   std::int64_t issue, const std::string& branch) const;

 private:
  natsrpc::Client Rpc() const { return {conn, timeout}; }
};

}  // namespace ostrel::worktreerpc
