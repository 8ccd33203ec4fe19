// The forge-service client: comments, closing issues, pull requests and state
// labels on the code-hosting site, as requests over NATS. Its records carry no
// key annotations in the service's language, so their JSON keys are the field
// names with capitals ("Owner", "KnownLabels").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/infrastructure/eventbus/nats/conn.h"
#include "internal/natsrpc/natsrpc.h"
#include "internal/workflow/workflow.h"

namespace ostrel::forgerpc {

inline constexpr std::string_view kCommentSubject = "ostrel.forge.comment";
inline constexpr std::string_view kCloseIssueSubject = "ostrel.forge.close_issue";
inline constexpr std::string_view kCreatePRSubject = "ostrel.forge.create_pr";
inline constexpr std::string_view kSetStateLabelSubject = "ostrel.forge.set_state_label";

struct CommentRequest {
  std::string owner{};
  std::string repo{};
  std::int64_t number = 0;  // issue or pull request
  std::string body{};
  bool operator==(const CommentRequest&) const = default;
};

struct CloseIssueRequest {
  std::string owner{};
  std::string repo{};
  std::int64_t number = 0;
  std::string comment{};  // the closing comment; may be empty
  bool operator==(const CloseIssueRequest&) const = default;
};

struct CreatePRRequest {
  std::string owner{};
  std::string repo{};
  std::string title{};
  std::string head{};  // the branch with the change
  std::string base{};  // the target branch
  std::string body{};
  bool operator==(const CreatePRRequest&) const = default;
};

struct SetStateLabelRequest {
  std::string owner{};
  std::string repo{};
  std::int64_t number = 0;
  std::string label{};  // the one state label to remain; may be empty
  // Every state label; none is written as null.
  std::optional<std::vector<std::string>> known_labels{};
  bool operator==(const SetStateLabelRequest&) const = default;
};

struct CommentResponse {
  std::int64_t id = 0;  // "id": the new comment's id
  natsrpc::Envelope envelope{};
  bool operator==(const CommentResponse&) const = default;
};

struct CreatePRResponse {
  std::int64_t number = 0;  // "number": the new pull request's number
  natsrpc::Envelope envelope{};
  bool operator==(const CreatePRResponse&) const = default;
};

// The reply of close_issue and set_state_label.
struct Response {
  natsrpc::Envelope envelope{};
  bool operator==(const Response&) const = default;
};

// JSON with Go's rules (keys folded on reading, unknown keys ignored, Go's
// type errors naming these records).
void ToJSON(base::json::Writer& w, const CommentRequest& r);
void ToJSON(base::json::Writer& w, const CloseIssueRequest& r);
void ToJSON(base::json::Writer& w, const CreatePRRequest& r);
void ToJSON(base::json::Writer& w, const SetStateLabelRequest& r);
void ToJSON(base::json::Writer& w, const CommentResponse& r);
void ToJSON(base::json::Writer& w, const CreatePRResponse& r);
void ToJSON(base::json::Writer& w, const Response& r);
base::Error FromJSON(const base::json::Value& v, CommentRequest& r);
base::Error FromJSON(const base::json::Value& v, CloseIssueRequest& r);
base::Error FromJSON(const base::json::Value& v, CreatePRRequest& r);
base::Error FromJSON(const base::json::Value& v, SetStateLabelRequest& r);
base::Error FromJSON(const base::json::Value& v, CommentResponse& r);
base::Error FromJSON(const base::json::Value& v, CreatePRResponse& r);
base::Error FromJSON(const base::json::Value& v, Response& r);

// The workflow's Forger over the forge service. Each call is one request,
// never retried. Failures: natsrpc::Call's ("<subject>: <cause>", "<subject>:
// decode response: <cause>"), or the service's refusal as a plain error with
// its text (and no result). Holds no state but the connection and the
// time-out; safe from any thread.
struct Client final : workflow::Forger {
  explicit Client(infrastructure::eventbus::nats::Conn c,
                  base::Clock::duration t = natsrpc::kDefaultTimeout)
      : conn(std::move(c)), timeout(t) {}

  infrastructure::eventbus::nats::Conn conn;
  base::Clock::duration timeout;  // see natsrpc::Client

  base::Error CloseIssue(const base::Context& ctx, const std::string& owner, const std::string& repo,
                         std::int64_t number, const std::string& comment) override;
  base::Result<std::int64_t> Comment(const base::Context& ctx, const std::string& owner,
                                     const std::string& repo, std::int64_t number,
                                     const std::string& body) override;
  base::Result<std::int64_t> CreatePR(const base::Context& ctx, const std::string& owner,
                                      const std::string& repo, const std::string& title,
                                      const std::string& head, const std::string& base,
                                      const std::string& body) override;
  // Best effort: waits for the reply like the others, then ignores whatever
  // happened. An empty `known` is sent as null.
  void SetStateLabel(const base::Context& ctx, const std::string& owner, const std::string& repo,
                     std::int64_t number, const std::string& label,
                     const std::vector<std::string>& known) override;

 private:
  natsrpc::Client Rpc() const { return {conn, timeout}; }
};

}  // namespace ostrel::forgerpc
