// Keeps a message that is still being handled from being delivered again.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "internal/eventbus/eventbus.h"

namespace ostrel::eventbus {

// While it lives, one thread sends an in-progress acknowledgement for `msg`
// every `interval` (choose a safe fraction of the consumer's acknowledgement
// wait). It stops on its own once `stop_after` has passed since construction,
// so that a handler that hangs is still delivered again in the end. Failed
// in-progress acknowledgements are ignored: the next one is tried on time.
//
// `msg` must outlive the Heartbeat. Destruction stops the thread and joins it
// without waiting for the next beat; acknowledge the message after that.
class Heartbeat {
 public:
  Heartbeat(Message& msg, base::Clock::duration interval, base::Clock::duration stop_after);
  ~Heartbeat();

  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  void Run(std::stop_token stop, base::Clock::time_point end);

  Message& msg_;
  base::Clock::duration interval_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: starts after the members it uses exist
};

}  // namespace ostrel::eventbus
