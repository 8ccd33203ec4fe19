/*
 * Fans each published event out to the queues of the current subscriptions and writes events as
 * JSON. Publish offers a copy to each queue listed in the bus's state, and Next moves it out on
 * the reader's side. The bus and its subscriptions share ownership of that state, so either side
 * can be destroyed first. Closing takes a queue off the list and marks it closed, which wakes its
 * reader.
 */
#include "internal/events/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel::events {

namespace json = base::json;

namespace {

constexpr int kDefaultCapacity = 64;

// Go's time.Time JSON text (RFC 3339 with nanoseconds, trailing zeros of the
// fraction dropped) of a UTC time; Go's zero time when absent.
std::string FormatTime(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: half a second before the
  // epoch gives secs 0 and frac -500000000, which become secs -1 and frac 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 120000000 ends up as .12, but 1 as
    // .000000001.
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace

void ToJSON(json::Writer& w, const Event& e) {
  w.BeginObject();
  w.MemberOmitEmpty("id", e.id);
  w.Member("at", FormatTime(e.at));
  w.Member("kind", e.kind);
  w.MemberOmitEmpty("task_id", e.task_id);
  w.MemberOmitEmpty("repo", e.repo);
  w.MemberOmitEmpty("issue", e.issue);
  w.MemberOmitEmpty("workflow", e.workflow);
  w.MemberOmitEmpty("stage", e.stage);
  w.MemberOmitEmpty("detail", e.detail);
  w.MemberOmitEmpty("data", e.data);
  w.EndObject();
}

// One subscription's queue. Lock order: the bus's lock, then a queue's.
struct Sub::Queue {
  explicit Queue(std::size_t cap) : capacity(cap) {}

  // Never waits for the reader: the lock is only ever held briefly.
  void Offer(const Event& ev) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      // The arriving event is the one lost; those already queued stay, in order.
      if (items.size() >= capacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      items.push_back(ev);
    }
    cv.notify_one();
  }

  void CloseQueue() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }

  const std::size_t capacity;
  std::atomic<std::int64_t> dropped{0};
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Event> items;
  bool closed = false;
};

struct Bus::State {
  std::mutex mu;
  std::vector<std::shared_ptr<Sub::Queue>> subs;
  bool closed = false;
};

Bus::Bus() : state_(std::make_shared<State>()) {}

Bus::~Bus() { Close(); }

std::unique_ptr<Sub> Bus::Subscribe(int capacity) {
  auto queue = std::make_shared<Sub::Queue>(static_cast<std::size_t>(capacity > 0 ? capacity : kDefaultCapacity));
  {
    // The closed check and the insertion share one hold of the lock. Otherwise Close could run
    // between them and leave a listed queue open, with its reader waiting for an end that never
    // comes.
    std::lock_guard lock(state_->mu);
    if (state_->closed) {
      queue->CloseQueue();
    } else {
      state_->subs.push_back(queue);
    }
  }
  return std::unique_ptr<Sub>(new Sub(state_, std::move(queue)));
}

void Bus::Publish(Event ev) {
  if (!ev.at) ev.at = std::chrono::system_clock::now();
  // Held across the whole loop, so concurrent publishers reach the queues in one common order.
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  for (const auto& queue : state_->subs) queue->Offer(ev);
}

void Bus::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  for (const auto& queue : state_->subs) queue->CloseQueue();
  state_->subs.clear();
}

Sub::Sub(std::shared_ptr<Bus::State> bus, std::shared_ptr<Queue> queue)
    : bus_(std::move(bus)), queue_(std::move(queue)) {}

Sub::~Sub() { Close(); }

base::Result<Event> Sub::Next(const base::Context& ctx) {
  std::unique_lock lock(queue_->mu);
  if (!ctx.Wait(queue_->cv, lock, [&] { return !queue_->items.empty() || queue_->closed; })) return ctx.Err();
  // The wait also ends on a closed queue that still holds events, so only an empty one reports the
  // end.
  if (queue_->items.empty()) return ErrClosed;
  Event ev = std::move(queue_->items.front());
  queue_->items.pop_front();
  return ev;
}

void Sub::Close() {
  std::lock_guard lock(bus_->mu);
  // A queue no longer on the list is closed already, so repeated calls and calls after Bus::Close
  // have no effect.
  auto it = std::find(bus_->subs.begin(), bus_->subs.end(), queue_);
  if (it == bus_->subs.end()) return;
  bus_->subs.erase(it);
  queue_->CloseQueue();
}

std::int64_t Sub::Dropped() const { return queue_->dropped.load(std::memory_order_relaxed); }

}  // namespace ostrel::events
