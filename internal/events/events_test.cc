/*
 * Compares the JSON of sample events with golden rows, then exercises the bus: dropping at full
 * queues, closing from either side, time stamping, cancellation and concurrent publishing. Most
 * bus tests publish first, close, and then read through Drain on the same thread, which works
 * because closed queues keep their events. The last test uses real reader and publisher threads
 * and checks the totals after they are joined.
 */
#include "internal/events/events.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "base/testsupport/golden.h"

namespace ostrel::events {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(int year, unsigned month, unsigned day, int h, int m, int s, std::int64_t ns) {
  const auto date = std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day));
  return system_clock::time_point(date) + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s) +
         std::chrono::nanoseconds(ns);
}

// Go's JSON of the same events, written by tools/golden/taskrecords.
TEST(EventTest, GoldenEncoding) {
  const auto at = At(2026, 1, 31, 9, 5, 0, 120000000);
  std::map<std::string, Event> cases;
  cases["full"] = {.id = 7, .at = at, .kind = "stage_finish", .task_id = 42, .repo = "acme/widgets", .issue = 12,
                   .workflow = "implement", .stage = "build", .detail = "a <b> & c",
                   .data = {{"duration_ms", std::int64_t{1234}}, {"error", "boom"}}};
  cases["minimal"] = {.at = At(2026, 1, 31, 9, 5, 0, 0), .kind = "parked"};
  cases["nanos"] = {.at = At(2026, 12, 31, 23, 59, 59, 1), .kind = "outcome"};
  cases["zero_time"] = {.kind = "stage_start"};
  // Half a second before the epoch: the nanosecond count is negative, which exercises the borrow
  // in FormatTime.
  cases["before_epoch"] = {.at = At(1969, 12, 31, 23, 59, 59, 500000000), .kind = "x"};
  cases["data_values"] = {.at = at, .kind = "agent_finish", .detail = "bad \xff byte\u2028",
                          .data = {{"tokens", std::int64_t{9007199254740993}},
                                   {"ratio", 2.5},
                                   {"ok", true},
                                   {"none", nullptr},
                                   {"nested", {{"b", 1}, {"a", "x"}}},
                                   {"list", {1, "two"}},
                                   {"big", 1e21},
                                   {"model", "fake/m1"}}};
  cases["empty_data"] = {.at = at, .kind = "k", .data = {}};

  const auto rows = base::testsupport::ReadGoldenRows("internal/events/testdata/event.golden");
  // Together with the lookup by name below, this catches a case that has no row as well as a row
  // that has no case.
  ASSERT_EQ(rows.size(), cases.size());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    SCOPED_TRACE(row[0]);
    ASSERT_TRUE(cases.count(row[0]));
    base::Result<std::string> out = base::json::Marshal(cases[row[0]]);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, base::testsupport::Unhex(row[1]));
  }
}

// Reads what is queued until the end, which must come without waiting.
std::vector<std::string> Drain(Sub& sub) {
  // The subscription or its bus must be closed first; on an open one the Next after the last event
  // would block forever, since the background context never ends.
  std::vector<std::string> kinds;
  for (;;) {
    base::Result<Event> ev = sub.Next(base::Context::Background());
    if (!ev.ok()) {
      EXPECT_TRUE(base::Is(ev.error(), ErrClosed)) << ev.error().message();
      return kinds;
    }
    kinds.push_back(ev->kind);
  }
}

TEST(BusTest, BoundedQueuesDropAndCount) {
  for (int capacity : {0, -5}) {
    SCOPED_TRACE(capacity);
    Bus bus;
    auto sub = bus.Subscribe(capacity);
    // With the default capacity of 64, events 0 to 63 are queued and the remaining 6 of the 70 are
    // dropped.
    for (int i = 0; i < 70; ++i) bus.Publish({.kind = std::to_string(i)});
    EXPECT_EQ(sub->Dropped(), 6);
    sub->Close();
    const std::vector<std::string> got = Drain(*sub);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got.front(), "0");
    EXPECT_EQ(got.back(), "63");
  }

  Bus bus;
  auto small = bus.Subscribe(1);
  auto other = bus.Subscribe(8);
  bus.Publish({.kind = "a"});
  bus.Publish({.kind = "b"});
  bus.Publish({.kind = "c"});
  // Its single place is taken by "a", so "b" and "c" are lost here while the larger queue keeps
  // all three.
  EXPECT_EQ(small->Dropped(), 2);
  EXPECT_EQ(other->Dropped(), 0);
  bus.Close();
  EXPECT_EQ(Drain(*small), std::vector<std::string>{"a"});
  EXPECT_EQ(Drain(*other), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(BusTest, ClosingIsIdempotentAndEndsReaders) {
  Bus bus;
  bus.Publish({.kind = "nobody listens"});
  auto first = bus.Subscribe(4);
  auto second = bus.Subscribe(4);
  bus.Publish({.kind = "one"});

  // A closed subscription keeps what was queued; the others go on.
  first->Close();
  first->Close();
  bus.Publish({.kind = "two"});
  EXPECT_EQ(Drain(*first), std::vector<std::string>{"one"});
  // "two" was published after this queue had left the bus, so it was never offered and does not
  // count as dropped.
  EXPECT_EQ(first->Dropped(), 0);

  bus.Close();
  bus.Close();
  // The bus has already closed and forgotten this queue, so the call finds nothing to remove.
  second->Close();
  bus.Publish({.kind = "after close"});
  EXPECT_EQ(Drain(*second), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(second->Dropped(), 0);

  // Subscribing to a closed bus still gives a usable object, whose first Next reports the end.
  auto late = bus.Subscribe(4);
  EXPECT_EQ(Drain(*late), std::vector<std::string>{});
}

TEST(BusTest, PublishStampsMissingTime) {
  Bus bus;
  auto sub = bus.Subscribe(4);
  const auto set = At(2020, 5, 6, 7, 8, 9, 10);
  bus.Publish({.at = set, .kind = "kept"});
  // The two clock readings bracket the call, so the stamp can be checked without knowing its exact
  // value.
  const auto before = system_clock::now();
  bus.Publish({.kind = "stamped"});
  const auto after = system_clock::now();

  base::Result<Event> kept = sub->Next(base::Context::Background());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->at, set);
  base::Result<Event> stamped = sub->Next(base::Context::Background());
  ASSERT_TRUE(stamped.ok());
  ASSERT_TRUE(stamped->at.has_value());
  EXPECT_GE(*stamped->at, before);
  EXPECT_LE(*stamped->at, after);
  EXPECT_TRUE(base::json::Marshal(*stamped)->ends_with("Z\",\"kind\":\"stamped\"}"));
}

TEST(BusTest, NextEndsWithTheContext) {
  Bus bus;
  auto sub = bus.Subscribe(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancellation may come before Next starts or while it waits; either way Next must return
  // the context's error, as nothing is ever published.
  std::jthread canceller([cancel = cancel] { cancel(); });
  base::Result<Event> ev = sub->Next(ctx);
  ASSERT_FALSE(ev.ok());
  EXPECT_TRUE(base::Is(ev.error(), base::ErrCanceled));
}

// Publishers never wait for a subscriber that does not read: they all finish
// while it is blocked, and each subscription accounts for every event as
// received or dropped. Run under the sanitizers (and ThreadSanitizer).
TEST(BusTest, ConcurrentPublishersWithSlowSubscriber) {
  constexpr int kPublishers = 4;
  constexpr int kEach = 2000;
  constexpr int kTotal = kPublishers * kEach;
  Bus bus;
  auto slow = bus.Subscribe(8);
  auto fast = bus.Subscribe(64);

  std::latch published(kPublishers);
  std::latch release_slow(1);
  int slow_received = 0;
  int fast_received = 0;
  {
    std::jthread slow_reader([&] {
      // Holds this reader back until all the publishers are done, so its queue of 8 fills once and
      // never gains room. That makes the counts exact: 8 received and 7992 dropped.
      release_slow.wait();
      while (slow->Next(base::Context::Background()).ok()) ++slow_received;
    });
    std::jthread fast_reader([&] {
      while (fast->Next(base::Context::Background()).ok()) ++fast_received;
    });
    std::jthread churn([&] {
      // Subscriptions come and go during publishing, so the bus's list changes between the
      // publishers' calls.
      for (int i = 0; i < 200; ++i) bus.Subscribe(2)->Close();
    });
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          bus.Publish({.kind = "stage_finish", .task_id = p, .data = {{"i", i}}});
        }
        published.count_down();
      });
    }
    published.wait();
    release_slow.count_down();
    // Ends both readers' loops once their queues are drained; without it the joins at the end of
    // this block would hang. Those joins also make the plain int counters readable below.
    bus.Close();
  }
  EXPECT_EQ(slow_received, 8);
  EXPECT_EQ(slow->Dropped(), kTotal - 8);
  // How the fast reader's events divide depends on timing, so only the sum is fixed.
  EXPECT_EQ(fast_received + fast->Dropped(), kTotal);
}

}  // namespace
}  // namespace ostrel::events
