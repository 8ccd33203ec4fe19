// The core NATS connection that the event-bus client hands out for plain
// request/reply and subscriptions (sibling-service calls, task runs). No NATS
// library type appears here; every handle is an RAII owner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::infrastructure::eventbus::nats {

// Nobody listens on a request's subject, or no stream captures a JetStream
// publish.
inline constexpr base::Sentinel ErrNoResponders{"nats: no responders available for request"};

// Owners of the library's objects, defined in conn_internal.h.
struct ConnectionHandle;    // the connection, shared by every handle
struct Delivery;            // one message being handed to a handler
struct SubscriptionHandle;  // one subscription

// A message delivered to a subscription handler. It lives only for the call of
// the handler: copy what is needed, do not keep the reference.
class CoreMessage {
 public:
  std::string_view Subject() const;
  std::string_view Data() const;
  // The requester's reply subject; empty for a plain message.
  std::string_view Reply() const;
  // Publishes `data` to the reply subject. Fails when the message has no
  // reply subject or the connection is closed.
  base::Error Respond(std::string_view data) const;

 private:
  friend struct Delivery;
  explicit CoreMessage(const Delivery& d) : d_(d) {}
  const Delivery& d_;
};

// Called on the library's delivery thread, one message at a time per
// subscription. It must not throw (an exception is swallowed at the boundary).
using MessageHandler = std::function<void(const CoreMessage&)>;

// An open subscription; removed by Unsubscribe or, failing that, on
// destruction. Move-only.
class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Removes interest in the subject. Does not wait for a handler call that is
  // running; no further call starts. Fails when it was already removed or the
  // connection is closed.
  base::Error Unsubscribe();

 private:
  friend struct SubscriptionHandle;
  explicit Subscription(std::unique_ptr<SubscriptionHandle> h);
  std::unique_ptr<SubscriptionHandle> h_;
};

// A cheap, copyable, thread-safe handle on the client's core connection. After
// the client is closed every operation fails with eventbus::ErrNotConnected
// (wrapped).
class Conn {
 public:
  Conn() = default;

  // Sends a request with `data` as body (no headers) and waits, bounded only by
  // ctx, for the first reply; gives its body. Errors: ctx's own error when it
  // ends first, ErrNoResponders when nobody listens, the library's error text
  // otherwise.
  base::Result<std::string> Request(const base::Context& ctx, std::string_view subject,
                                    std::string_view data) const;

  // A plain subscription; `handler` is called for each message.
  base::Result<Subscription> Subscribe(std::string_view subject, MessageHandler handler) const;
  // A subscription in a queue group: each message goes to one member.
  base::Result<Subscription> QueueSubscribe(std::string_view subject, std::string_view queue,
                                            MessageHandler handler) const;

  // Waits, bounded by ctx's deadline (or five seconds without one), until the
  // server has processed everything sent so far: a subscription made before
  // is then in force for every other connection's requests.
  base::Error Flush(const base::Context& ctx) const;

  // True once the connection has been closed for good.
  bool IsClosed() const;

  // The largest message body the server takes on this connection (its
  // max_payload, as announced when connecting); 0 when not connected.
  std::int64_t MaxPayload() const;

 private:
  friend class Client;
  friend base::Result<Conn> Dial(std::string_view url, std::string_view token);
  explicit Conn(std::shared_ptr<ConnectionHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<ConnectionHandle> h_;
};

// A core connection of its own, without JetStream, for a party that only
// requests, answers and subscribes (a stand-in for a sibling service, a tool).
// Dialled as Connect dials: the token when not empty, writes sent at once.
// Failure: "nats connect <url>: <cause>", with the URL's user part masked. The
// connection is closed once the last copy of the Conn is gone.
base::Result<Conn> Dial(std::string_view url, std::string_view token);

}  // namespace ostrel::infrastructure::eventbus::nats
