// The request/reply step shared by the clients of the pipeline's sibling
// services (forge, task store, worktree service): a JSON request over core
// NATS, bounded by a time-out, and the reply envelope whose "error" member
// every service reply carries beside its own members.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/infrastructure/eventbus/nats/conn.h"

namespace ostrel::natsrpc {

// The time-out of a sibling-service request whose caller set no deadline.
inline constexpr base::Clock::duration kDefaultTimeout = std::chrono::seconds(60);

// The member every service reply carries; empty means success.
struct Envelope {
  std::string error{};  // "error", left out when empty

  // Success when error is empty; else a plain error (no sentinel) with the
  // service's text, in which the user part of every URL is masked
  // ("https://xxxxx@host/..."): the text may reach an issue comment.
  base::Error Err() const;

  bool operator==(const Envelope&) const = default;
};

// JSON with Go's rules. A reply record embeds the envelope: it writes its own
// members, then WriteEnvelope, and decodes "error" into its envelope.
void ToJSON(base::json::Writer& w, const Envelope& e);
base::Error FromJSON(const base::json::Value& v, Envelope& e);
void WriteEnvelope(base::json::Writer& w, const Envelope& e);

// A service client's connection and time-out. Holds no other state; safe to
// use from any thread.
struct Client {
  infrastructure::eventbus::nats::Conn conn{};
  // Bounds a request whose context has no deadline; zero adds none.
  base::Clock::duration timeout = kDefaultTimeout;

  // Sends data as a core request on subject (no headers) and gives the body of
  // the first reply. A deadline ctx carries stays in force, however far; else
  // the request ends after `timeout`. Failure (ctx ended or timed out, no
  // service listening, connection trouble): "<subject>: <cause>", wrapping the
  // cause (base::ErrDeadlineExceeded, nats::ErrNoResponders,
  // eventbus::ErrNotConnected, ...).
  base::Result<std::string> Request(const base::Context& ctx, std::string_view subject,
                                    std::string_view data) const;
};

namespace detail {
base::Error EncodeFailed(std::string_view subject, const base::Error& cause);
base::Error DecodeFailed(std::string_view subject, const base::Error& cause);
}  // namespace detail

// Encodes req as JSON, sends it with c.Request and decodes the reply into a
// fresh Reply with Go's rules. Does not look at the reply's envelope.
// Failures: "encode <subject> request: <cause>", Request's error unchanged,
// "<subject>: decode response: <cause>" (a reply that is not JSON, or not a
// Reply).
template <typename Reply, typename Req>
base::Result<Reply> Call(const base::Context& ctx, const Client& c, std::string_view subject,
                         const Req& req) {
  base::Result<std::string> body = base::json::Marshal(req);
  if (!body.ok()) return detail::EncodeFailed(subject, body.error());
  base::Result<std::string> reply = c.Request(ctx, subject, *body);
  if (!reply.ok()) return reply.error();
  Reply out{};
  if (base::Error err = base::json::Unmarshal(std::move(*reply), out)) {
    return detail::DecodeFailed(subject, err);
  }
  return out;
}

// Call, and then the service's refusal: a reply whose envelope holds an error
// gives Envelope::Err. Reply has an `envelope` member.
template <typename Reply, typename Req>
base::Result<Reply> CallService(const base::Context& ctx, const Client& c, std::string_view subject,
                                const Req& req) {
  base::Result<Reply> reply = Call<Reply>(ctx, c, subject, req);
  if (!reply.ok()) return reply.error();
  if (base::Error err = reply->envelope.Err()) return err;
  return reply;
}

}  // namespace ostrel::natsrpc
