// The event bus on a NATS server with JetStream: one connection, one work-queue
// stream holding the pipeline's work, and one durable pull consumer on it from
// which work is pulled one message at a time. Replies go back into JetStream
// with a publish acknowledgement; plain request/reply and subscriptions use the
// core connection (conn.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/eventbus/eventbus.h"
#include "internal/infrastructure/eventbus/nats/conn.h"

namespace ostrel::infrastructure::eventbus::nats {

inline constexpr base::Sentinel ErrInvalidConfig{"nats: invalid configuration"};

// Header holding the subject to which the answer of a request is published.
inline constexpr std::string_view kReplyHeader = "X-Ostrel-Reply";
// Header holding JetStream's de-duplication key.
inline constexpr std::string_view kMsgIdHeader = "Nats-Msg-Id";

struct Config {
  std::string url{};                   // required
  std::string token{};                 // empty: none
  std::string stream_name{};           // default "OSTREL_TASKS"
  std::vector<std::string> subjects{}; // required: what the stream captures
  std::string consumer_name{};         // name and durable name; default "ostrel-daemon"
  std::string filter_subject{};        // required
  std::chrono::nanoseconds dedup_window{0};  // default 2 minutes
  std::chrono::nanoseconds poll_timeout{0};  // longest wait of one Fetch; default 2 s
  std::chrono::nanoseconds ack_wait{0};      // default 5 minutes
  int64_t max_deliver = 0;                   // default 3
  std::chrono::nanoseconds inactive_ttl{0};  // default 24 hours; not validated

  // The first failure only, wrapping ErrInvalidConfig.
  base::Error Validate() const;
};

// The URL with its whole user part masked ("nats://xxxxx@host:4222"): a user
// and password, or a lone user part, which NATS takes as a token. The user part
// reaches up to the last "@", so credentials holding "/", "?", "#", "@" or ","
// are masked whole: the client dials the text as one address, so a comma
// belongs to the password, never starts another URL.
std::string RedactURL(std::string_view url);

// Where RedactURL's user part lies in url: [first, second), from after the
// scheme's "://" (or the start, when the URL has no scheme) to the last "@";
// nullopt when there is no "@" after that start.
std::optional<std::pair<std::size_t, std::size_t>> UserPart(std::string_view url);

class Client;

// Validates `cfg`, fills its defaults, connects (with the token when set) and
// creates or updates the stream and the durable consumer. Every failure leaves
// no connection behind. The library starts its threads here: a process that
// waits for signals on one thread blocks them before calling Connect.
// The connection itself is not bounded by ctx (the library's connect time-out
// applies); the JetStream calls are bounded by ctx's deadline, or five seconds.
// `log` (copied; none: nothing is logged) receives "nats connected" and the
// client's later records.
base::Result<std::unique_ptr<Client>> Connect(const base::Context& ctx, Config cfg,
                                              const base::Logger* log);

// Made only by Connect. Its state is fixed after Connect; every operation is
// safe from any thread. After Close (or once the connection is lost for good)
// each operation fails with eventbus::ErrNotConnected wrapped in its own
// context (CoreConn: unwrapped).
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the connection at once, without draining. Repeating it is harmless.
  void Close();

  // The core connection, shared with the client (closed by Close).
  base::Result<Conn> CoreConn() const;

  // One message of the durable consumer, waiting at most poll_timeout (the wait
  // is not cut short by ctx). Concurrent calls take turns. eventbus::ErrNoMessage, unwrapped, when nothing
  // arrived. A message that arrives after ctx ended is handed back (Nak) and
  // ctx's error returned.
  base::Result<std::unique_ptr<::ostrel::eventbus::Message>> Fetch(const base::Context& ctx);

  // Consumes a filtered view of the stream through an ephemeral consumer until
  // ctx ends: each message is given to `handler` on the library's delivery
  // thread, one at a time; a handler failure naks the message, success acks
  // it. The consumer lasts while the subscription does, however long a
  // handler call takes. Returns success once ctx has ended and the running
  // handler call has returned. Handler and acknowledgement failures are
  // logged, not returned.
  using Handler = std::function<base::Error(::ostrel::eventbus::Message&)>;
  base::Error Subscribe(const base::Context& ctx, std::string_view filter_subject,
                        const Handler& handler);

  // JetStream publishes that wait for the stream's acknowledgement (bounded by
  // ctx's deadline, or five seconds). A subject that no stream captures fails
  // with ErrNoResponders (wrapped).
  base::Error Publish(const base::Context& ctx, std::string_view subject, std::string_view data);
  // Adds the de-duplication key (also when empty).
  base::Error PublishUnique(const base::Context& ctx, std::string_view subject,
                            std::string_view idempotency_key, std::string_view data);
  // Adds the reply header; an empty reply_to publishes nothing and fails with
  // eventbus::ErrNoReplyAddress (wrapped).
  base::Error PublishRequest(const base::Context& ctx, std::string_view subject,
                             std::string_view reply_to, std::string_view data);

  // Core request/reply, bounded only by ctx (see Conn::Request).
  base::Result<std::string> Request(const base::Context& ctx, std::string_view subject,
                                    std::string_view data);

  // A fresh inbox subject that takes one reply. The caller closes it.
  base::Result<std::unique_ptr<::ostrel::eventbus::ReplyInbox>> NewReplyInbox();

 private:
  struct State;
  friend base::Result<std::unique_ptr<Client>> Connect(const base::Context&, Config,
                                                       const base::Logger*);
  explicit Client(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace ostrel::infrastructure::eventbus::nats
