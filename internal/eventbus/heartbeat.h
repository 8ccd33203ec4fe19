// Keeps a message that is still being handled from being delivered again.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "internal/eventbus/eventbus.h"

namespace ostrel::eventbus {

// While it lives, an in-progress acknowledgement is sent for `msg` every
// `interval` (choose a safe fraction of the consumer's acknowledgement wait).
// It stops on its own once `stop_after` has passed since construction, so that
// a handler that hangs is still delivered again in the end. Failed in-progress
// acknowledgements are ignored: the next one is tried on time.
//
// Every heartbeat of the process is served by one timer thread, started with
// the first heartbeat and kept for the next ones (its signals blocked), so a
// message handled within its first interval costs no thread at all. Beats of
// different messages take turns on that thread.
//
// `msg` must outlive the Heartbeat. Destruction removes it without waiting for
// the next beat (only for one being sent at that moment); no beat is sent for
// `msg` after it. Acknowledge the message after that.
class Heartbeat {
 public:
  Heartbeat(Message& msg, base::Clock::duration interval, base::Clock::duration stop_after);
  ~Heartbeat();

  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  uint64_t id_ = 0;  // the timer's entry; 0: none
};

}  // namespace ostrel::eventbus
