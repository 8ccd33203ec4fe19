// Task events: an in-process publish/subscribe channel on which workflows
// publish what happens to a task (stage start and finish, agent finish,
// outcome, park). Each subscriber reads every event from a bounded queue of
// its own; publishing never waits: an event meeting a full queue is dropped
// for that subscriber and counted.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ostrel::events {

// The end of a subscription, after the events still queued.
inline constexpr base::Sentinel ErrClosed{"events: subscription closed"};

// An event's data: any JSON values by name (written with sorted keys).
using Data = std::map<std::string, nlohmann::json>;

// One task event. JSON: "at" and "kind" always written, the rest omitted
// when empty.
struct Event {
  std::int64_t id = 0;
  // Absent is Go's zero time ("0001-01-01T00:00:00Z"); Publish stamps it.
  std::optional<std::chrono::system_clock::time_point> at{};
  std::string kind{};
  std::int64_t task_id = 0;
  std::string repo{};  // owner "/" name
  std::int64_t issue = 0;
  std::string workflow{};
  std::string stage{};
  std::string detail{};
  Data data{};
};

// "at" is RFC 3339 in UTC with up to nine fraction digits, trailing zeros
// dropped ("2026-01-31T09:05:00.12Z").
void ToJSON(base::json::Writer& w, const Event& e);

class Sub;

// A bus, open from its construction until Close. Every method is
// thread-safe. Subscriptions may outlive the bus; destroying it closes it.
class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A subscription with a queue of `capacity` events (64 when 0 or less).
  // On a closed bus its queue is already closed.
  std::unique_ptr<Sub> Subscribe(int capacity);

  // Stamps the current time (UTC) when `at` is absent and offers a copy to
  // every subscription in the order they were made, never waiting: a full
  // queue drops the event and counts it. Does nothing once closed.
  void Publish(Event ev);

  // Closes every subscription's queue and forgets them; later calls do
  // nothing.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One subscription: a bounded queue the subscriber reads on its own thread.
// Destroying it closes it.
class Sub {
 public:
  ~Sub();
  Sub(const Sub&) = delete;
  Sub& operator=(const Sub&) = delete;

  // The next event: waits until one is queued, the queue is closed and
  // drained (ErrClosed), or ctx ends (ctx.Err()).
  base::Result<Event> Next(const base::Context& ctx);

  // Leaves the bus and closes the queue; the reader still gets what was
  // queued. Does nothing when already closed (by itself or by the bus).
  void Close();

  // Events lost because the queue was full.
  std::int64_t Dropped() const;

  struct Queue;

 private:
  friend class Bus;
  Sub(std::shared_ptr<Bus::State> bus, std::shared_ptr<Queue> queue);

  std::shared_ptr<Bus::State> bus_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace ostrel::events
