#include "internal/eventbus/heartbeat.h"

namespace ostrel::eventbus {

Heartbeat::Heartbeat(Message& msg, base::Clock::duration interval,
                     base::Clock::duration stop_after)
    : msg_(msg), interval_(interval) {
  if (interval <= base::Clock::duration::zero() || stop_after < interval) return;
  base::Clock::time_point end = base::Clock::now() + stop_after;
  thread_ = std::jthread([this, end](std::stop_token stop) { Run(stop, end); });
}

Heartbeat::~Heartbeat() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Heartbeat::Run(std::stop_token stop, base::Clock::time_point end) {
  std::unique_lock lock(mu_);
  for (;;) {
    base::Clock::time_point next = base::Clock::now() + interval_;
    if (next > end) return;
    // Nothing but a stop request ends the wait early.
    cv_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    (void)msg_.InProgress();
    lock.lock();
  }
}

}  // namespace ostrel::eventbus
