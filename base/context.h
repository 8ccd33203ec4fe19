// Cancellation and deadlines that travel with every blocking call (Go's
// context.Context). A Context is a cheap, thread-safe handle; children end when
// their parent does and inherit the earlier deadline. Deadlines are checked
// lazily against the clock: no timer threads. Blocking code waits either with
// Wait (a condition variable), or registers an OnDone callback (to wake a poll()
// loop), or polls Err() (a libcurl progress callback).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The root context: never ends, no deadline.
  static Context Background() { return Context(); }

  // Success while the context runs; ErrCanceled or ErrDeadlineExceeded (as the
  // sentinel itself) once it has ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // Go's context.Cause: the cause given to CancelCause, else Err().
  Error Cause() const;

  // The effective deadline (the earliest of this context and its ancestors).
  std::optional<Clock::time_point> Deadline() const;

  // Time left until the deadline, clamped at zero; nullopt without one.
  std::optional<Clock::duration> Remaining() const;

  // A token that is stopped when the context is cancelled, or when a passed
  // deadline has been observed. Never stopped for Background.
  std::stop_token StopToken() const;

  // Waits on cv until pred() holds or the context ends (cancel or deadline).
  // Returns pred()'s final value. `lock` must hold cv's mutex.
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    std::stop_token tok = StopToken();
    auto dl = Deadline();
    if (dl) {
      cv.wait_until(lock, tok, *dl, pred);
    } else {
      cv.wait(lock, tok, pred);
    }
    return pred();
  }

  // Sleeps for d or until the context ends; returns Err() (success when the
  // full time passed).
  Error Sleep(Clock::duration d) const;

  // Runs fn once when the context is cancelled (on the cancelling thread), or at
  // once when it already is. Deadlines do not trigger it by themselves: a waiter
  // bounds its wait with Remaining() too. Unregistered when the returned handle
  // is destroyed.
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  Registration OnDone(std::function<void()> fn) const;

  // Names of environment variables that no child process started under this
  // context receives, on top of the process-wide withheld set (see
  // WithWithheldEnv). Empty for Background.
  const std::vector<std::string>& WithheldEnv() const;

 private:
  friend class ContextFactory;
  friend class CancelFunc;
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context() = default;
  std::shared_ptr<State> s_;
};

// Ends a context made by WithCancel / WithDeadline / WithTimeout. Calling it
// more than once is harmless. Cheap to copy; safe from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Go's CancelCauseFunc: the first cancel wins; later calls change nothing.
  void operator()(const Error& cause) const;

 private:
  friend class ContextFactory;
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
// A time-out too long to add to the present gives the latest deadline there is
// (the most negative one, the earliest).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// now + d, saturated at the clock's ends instead of wrapping around.
Clock::time_point TimeAfter(Clock::time_point now, Clock::duration d);

// A context that ends with `parent` and withholds `names`, besides the
// parent's, from every child process started under it (base::Run, and callers
// of base::Spawn that pass DefaultChildEnv(ctx.WithheldEnv())). This is how
// the variables one request names reach none of that request's children while
// the rest of the worker keeps them.
Context WithWithheldEnv(const Context& parent, const std::vector<std::string>& names);

}  // namespace base
