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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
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

// A record larger than the connection's maximum payload, its run's texts cut
// as far as they go.
inline constexpr base::Sentinel ErrPayloadTooLarge{"the record exceeded the maximum payload"};

// Ends a text shortened so that its record fits one message.
inline constexpr std::string_view kCutMarker = "\n[... cut: the record exceeded the maximum payload]";

// A text member of a record that may be shortened to fit the record into one
// message; `name` (its JSON key) is what the warning names.
struct CuttableText {
  std::string_view name;
  std::string* text;
};

// The encoding `encode` gives, at most `max_payload` bytes (0 or less: no
// bound). While it is larger, the longest text of `texts` not cut yet loses
// what the excess needs (at a character boundary; all of it when that is not
// enough) and ends with kCutMarker; each text is cut once at most, and the
// texts stay cut. One warning "<what> cut to fit the maximum payload" names
// the texts cut ("fields", in order) and "max_payload". Errors: the
// encoder's; ErrPayloadTooLarge, as "<what> of N bytes: the record exceeded
// the maximum payload of M bytes", when it still does not fit.
base::Result<std::string> FitPayload(std::string_view what, std::int64_t max_payload,
                                     const std::vector<CuttableText>& texts,
                                     const std::function<base::Result<std::string>()>& encode, const base::Logger& log);

// FitPayload over the JSON of `record`, of which `texts` are members.
template <typename Record>
base::Result<std::string> MarshalToFit(std::string_view what, std::int64_t max_payload, const Record& record,
                                       const std::vector<CuttableText>& texts, const base::Logger& log) {
  return FitPayload(what, max_payload, texts, [&record] { return base::json::Marshal(record); }, log);
}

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

// Sends `body`, an encoded request, with c.Request and decodes the reply
// into a fresh Reply with Go's rules; Call's failures but the encoding.
template <typename Reply>
base::Result<Reply> CallEncoded(const base::Context& ctx, const Client& c, std::string_view subject,
                                std::string_view body) {
  base::Result<std::string> reply = c.Request(ctx, subject, body);
  if (!reply.ok()) return reply.error();
  Reply out{};
  if (base::Error err = base::json::Unmarshal(std::move(*reply), out)) {
    return detail::DecodeFailed(subject, err);
  }
  return out;
}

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
  return CallEncoded<Reply>(ctx, c, subject, *body);
}

// CallEncoded, and then the service's refusal, as CallService.
template <typename Reply>
base::Result<Reply> CallServiceEncoded(const base::Context& ctx, const Client& c, std::string_view subject,
                                       std::string_view body) {
  base::Result<Reply> reply = CallEncoded<Reply>(ctx, c, subject, body);
  if (!reply.ok()) return reply.error();
  if (base::Error err = reply->envelope.Err()) return err;
  return reply;
}

// Call, and then the service's refusal: a reply whose envelope holds an error
// gives Envelope::Err. Reply has an `envelope` member.
template <typename Reply, typename Req>
base::Result<Reply> CallService(const base::Context& ctx, const Client& c, std::string_view subject,
                                const Req& req) {
  base::Result<std::string> body = base::json::Marshal(req);
  if (!body.ok()) return detail::EncodeFailed(subject, body.error());
  return CallServiceEncoded<Reply>(ctx, c, subject, *body);
}

}  // namespace ostrel::natsrpc
