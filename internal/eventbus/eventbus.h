// What the rest of the system sees of the message bus: a received message that
// is acknowledged once handled, and a private inbox that receives one reply.
// The implementation on NATS JetStream lives in internal/infrastructure/eventbus/nats.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::eventbus {

inline constexpr base::Sentinel ErrNoMessage{"eventbus: no message available"};
inline constexpr base::Sentinel ErrNotConnected{"eventbus: not connected"};
inline constexpr base::Sentinel ErrNoReplyAddress{"eventbus: message has no reply address"};

// One received bus message. Whoever fetched it settles it exactly once (Ack,
// Nak or Term). InProgress may be called from another thread while the message
// is being handled; the other operations are safe to call alongside it.
class Message {
 public:
  virtual ~Message() = default;

  // The message is done; the server removes it from a work queue.
  virtual base::Error Ack() = 0;
  // The body; valid as long as the message.
  virtual std::string_view Data() const = 0;
  // Resets the server's acknowledgement timer: the message is still being
  // handled and must not be delivered again yet.
  virtual base::Error InProgress() = 0;
  // Deliver the message again (up to the consumer's delivery limit).
  virtual base::Error Nak() = 0;
  // The subject the answer goes to; ErrNoReplyAddress (wrapped) when none.
  virtual base::Result<std::string> ReplyAddress() const = 0;
  virtual std::string_view Subject() const = 0;
  // The message is not to be handled, now or later: the server delivers it to
  // no one again (JetStream's term acknowledgement).
  virtual base::Error Term() = 0;
};

// Whether a reply subject that a peer names must not be published to: one
// that begins with "$" (the server's API and system subjects, where a "reply"
// would act with this process's credentials), holds a wildcard token ("*" or
// ">"), or holds a blank or control character (the wire protocol splits a
// subject at blanks, so " $JS.API..." would reach "$JS.API...").
bool RefusedReplySubject(std::string_view subject);

// A private subject that receives exactly one reply. The receiver closes it.
class ReplyInbox {
 public:
  virtual ~ReplyInbox() = default;

  virtual base::Error Close() = 0;
  // Waits, bounded by ctx, for the reply and gives its body.
  virtual base::Result<std::string> Next(const base::Context& ctx) = 0;
  virtual std::string_view Subject() const = 0;
};

}  // namespace ostrel::eventbus
