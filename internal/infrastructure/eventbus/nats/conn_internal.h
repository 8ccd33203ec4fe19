// Owners of the NATS library's objects and the helpers that both the core
// connection and the JetStream client use. Private to this package and its tests.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/infrastructure/eventbus/nats/conn.h"

namespace ostrel::infrastructure::eventbus::nats {

struct ConnectionHandle {
  explicit ConnectionHandle(natsConnection* c) : nc(c) {}
  ~ConnectionHandle() { natsConnection_Destroy(nc); }
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;

  bool Closed() const { return natsConnection_IsClosed(nc); }

  natsConnection* const nc;
};

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

struct SubDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
using SubPtr = std::unique_ptr<natsSubscription, SubDeleter>;

struct SubscriptionHandle {
  SubPtr sub;
  static Subscription Own(SubPtr sub) {
    return Subscription(std::make_unique<SubscriptionHandle>(SubscriptionHandle{std::move(sub)}));
  }
};

struct Delivery {
  natsConnection* nc;
  natsMsg* msg;
  CoreMessage AsMessage() const { return CoreMessage(*this); }
};

// Dials url (with the token when not empty; writes sent at once) and owns the
// connection. Failure: "nats connect <url>: <cause>", the URL masked.
base::Result<std::shared_ptr<ConnectionHandle>> DialConnection(const std::string& url,
                                                                const std::string& token);

// The error of a failed library call: ErrNoResponders for that status, else the
// library's own description (its last error text on this thread when that
// belongs to `s`).
base::Error StatusError(natsStatus s);

// A duration as the library's milliseconds, at least 1 (0 means "do not wait").
int64_t Millis(base::Clock::duration d);

// The longest wait for a JetStream API call or publish acknowledgement: ctx's
// time left, or five seconds when it has no deadline.
int64_t ApiWaitMillis(const base::Context& ctx);

// Waits for the next message of a synchronous subscription, bounded by ctx: in
// short slices, so that a cancelled ctx is noticed. ctx's own error when it
// ends first.
base::Result<MsgPtr> NextMsg(const base::Context& ctx, natsSubscription* sub);

inline std::string_view DataOf(natsMsg* m) {
  const char* d = natsMsg_GetData(m);
  return d == nullptr ? std::string_view() : std::string_view(d, natsMsg_GetDataLength(m));
}

}  // namespace ostrel::infrastructure::eventbus::nats
