/*
 * Keeps each context's end, deadline and withheld names in a shared State that Context and
 * CancelFunc both point to. ContextFactory makes a child by copying what it inherits and
 * registering a callback on the parent's stop token. A cancel, or a look at the clock that finds
 * the deadline passed, goes through State::End, which records the reason and then stops the token,
 * and so ends the children in turn. A context without State is the root, and its methods answer
 * with empty values.
 */
#include "base/context.h"

#include <algorithm>

namespace base {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: the earliest in the chain
  std::stop_source source;
  std::mutex mu;
  Error err;
  Error cause;
  Registration parent_link;
  // Effective: the whole chain's; shared with the parent unless this context adds names.
  std::shared_ptr<const std::vector<std::string>> withheld_env;

  // Records the end once; wakes everything waiting on the token.
  void End(const Error& e, const Error& c) {
    {
      std::lock_guard lock(mu);
      // The first end wins; a later cancel changes neither err nor cause.
      if (err) return;
      err = e;
      cause = c ? c : e;
    }
    // Must come after mu is released: callbacks run on this thread, and a child's callback locks
    // this same mu to copy err and cause.
    source.request_stop();
  }

  // This is where a passed deadline turns into an end. The lock is dropped before End, which takes
  // it again, and err is read afresh because a cancel may have got in between.
  Error Current() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
      if (!deadline || Clock::now() < *deadline) return {};
    }
    End(ErrDeadlineExceeded, {});
    std::lock_guard lock(mu);
    return err;
  }
};

class ContextFactory {
 public:
  static std::pair<Context, CancelFunc> Make(const Context& parent,
                                             std::optional<Clock::time_point> deadline) {
    auto s = std::make_shared<Context::State>();
    s->parent = parent.s_;
    auto pdl = parent.Deadline();
    // A child can shorten the deadline but not extend it: one hour asked under a parent with 50 ms
    // left gives the parent's deadline.
    if (pdl && (!deadline || *pdl < *deadline)) deadline = pdl;
    s->deadline = deadline;
    if (parent.s_) s->withheld_env = parent.s_->withheld_env;
    if (parent.s_) {
      std::weak_ptr<Context::State> weak = s;
      std::shared_ptr<Context::State> p = parent.s_;
      // The child owns this registration, so the callback holds it weakly; a strong pointer would
      // form a cycle and the state would never be freed. If the parent has already ended, the
      // callback runs right here and the child starts out ended.
      s->parent_link = parent.OnDone([weak, p] {
        auto child = weak.lock();
        if (!child) return;
        Error e, c;
        {
          std::lock_guard lock(p->mu);
          e = p->err;
          c = p->cause;
        }
        child->End(e ? e : Error(ErrCanceled), c);
      });
    }
    CancelFunc cancel;
    cancel.s_ = s;
    return {Context(std::move(s)), std::move(cancel)};
  }

  static Context Withholding(const Context& parent, const std::vector<std::string>& names) {
    // The cancel handle is dropped, so this context ends only with its parent or at the inherited
    // deadline.
    Context ctx = Make(parent, std::nullopt).first;
    std::vector<std::string> held = parent.WithheldEnv();
    for (const std::string& name : names) {
      if (std::find(held.begin(), held.end(), name) == held.end()) held.push_back(name);
    }
    // Replaces the list shared with the parent by a new one, so the parent's stays as it was.
    // Parent {A} with names {A, B} gives {A, B}.
    ctx.s_->withheld_env = std::make_shared<const std::vector<std::string>>(std::move(held));
    return ctx;
  }
};

Context WithWithheldEnv(const Context& parent, const std::vector<std::string>& names) {
  return ContextFactory::Withholding(parent, names);
}

// The reference points into the state, or to a static empty list, so it must not outlive the
// context's state.
const std::vector<std::string>& Context::WithheldEnv() const {
  static const std::vector<std::string> kNone;
  return s_ && s_->withheld_env ? *s_->withheld_env : kNone;
}

Error Context::Err() const { return s_ ? s_->Current() : Error(); }

Error Context::Cause() const {
  if (!s_) return {};
  // Asked first so that a deadline that has just passed is recorded and has a cause to return.
  Error e = s_->Current();
  if (!e) return {};
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto dl = Deadline();
  if (!dl) return std::nullopt;
  const Clock::time_point now = Clock::now();
  return *dl <= now ? Clock::duration::zero() : *dl - now;
}

std::stop_token Context::StopToken() const { return s_ ? s_->source.get_token() : std::stop_token(); }

// Nobody notifies this private condition, so only the stop token or the time ends the wait. The
// deadline has to cap the time, since it does not stop the token by itself.
Error Context::Sleep(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = TimeAfter(Clock::now(), d);
  auto dl = Deadline();
  if (dl && *dl < until) until = *dl;
  cv.wait_until(lock, StopToken(), until, [] { return false; });
  return Err();
}

// For the root the handle is null and fn is never run.
Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!s_) return nullptr;
  return std::make_unique<std::stop_callback<std::function<void()>>>(s_->source.get_token(),
                                                                      std::move(fn));
}

void CancelFunc::operator()() const {
  if (s_) s_->End(ErrCanceled, {});
}

void CancelFunc::operator()(const Error& cause) const {
  if (s_) s_->End(ErrCanceled, cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextFactory::Make(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return ContextFactory::Make(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  // A time-out too long to add to now (from a configuration, say) saturates at
  // the end of time rather than wrapping into a deadline in the past.
  return ContextFactory::Make(parent, TimeAfter(Clock::now(), timeout));
}

Clock::time_point TimeAfter(Clock::time_point now, Clock::duration d) {
  const Clock::duration since = now.time_since_epoch();
  // Compares by subtraction, as the sum itself could overflow. With a maximum of 100, since 90 and
  // d 20, 90 exceeds 80 and the result saturates.
  if (d > Clock::duration::zero() && since > Clock::duration::max() - d) return Clock::time_point::max();
  if (d < Clock::duration::zero() && since < Clock::duration::min() - d) return Clock::time_point::min();
  return now + d;
}

}  // namespace base
