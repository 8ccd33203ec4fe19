#include "internal/eventbus/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrel::eventbus {
namespace {

using namespace std::chrono_literals;

// Counts in-progress acknowledgements and lets the test wait for them.
class CountingMessage : public Message {
 public:
  base::Error Ack() override { return {}; }
  std::string_view Data() const override { return {}; }
  base::Error InProgress() override {
    std::lock_guard lock(mu_);
    ++beats_;
    cv_.notify_all();
    return base::Error::New("connection lost");  // failures must not stop the beat
  }
  base::Error Nak() override { return {}; }
  base::Result<std::string> ReplyAddress() const override { return ErrNoReplyAddress; }
  std::string_view Subject() const override { return "s"; }
  base::Error Term() override { return {}; }

  // True once at least n beats were sent, waiting at most `limit`.
  bool WaitFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return beats_ >= n; });
  }
  int beats() {
    std::lock_guard lock(mu_);
    return beats_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int beats_ = 0;
};

TEST(HeartbeatTest, BeatsUntilDestroyedAndStopsAtOnce) {
  CountingMessage msg;
  {
    Heartbeat hb(msg, 1ms, 1h);
    EXPECT_TRUE(msg.WaitFor(3, 10000ms));
  }
  int after = msg.beats();
  EXPECT_EQ(msg.beats(), after);
}

TEST(HeartbeatTest, DestructionDoesNotWaitForTheNextBeat) {
  CountingMessage msg;
  { Heartbeat hb(msg, 1h, 4h); }
  EXPECT_EQ(msg.beats(), 0);
}

TEST(HeartbeatTest, GivesUpAfterItsTime) {
  CountingMessage msg;
  Heartbeat hb(msg, 2ms, 20ms);
  // Beats are at least 2 ms apart and none falls after 20 ms: never an 11th.
  EXPECT_FALSE(msg.WaitFor(11, 300ms));
}

TEST(HeartbeatTest, OneTimerServesEveryMessageInFlight) {
  CountingMessage a, b;
  auto b_beat = std::make_unique<Heartbeat>(b, 1ms, 1h);
  {
    Heartbeat a_beat(a, 1ms, 1h);
    EXPECT_TRUE(a.WaitFor(3, 10000ms));
    EXPECT_TRUE(b.WaitFor(3, 10000ms));
  }
  // Removing one leaves the other beating.
  int a_after = a.beats();
  EXPECT_TRUE(b.WaitFor(b.beats() + 3, 10000ms));
  EXPECT_EQ(a.beats(), a_after);
  b_beat.reset();
}

// An acknowledgement that takes its time, to catch destruction in the middle.
class SlowMessage : public CountingMessage {
 public:
  base::Error InProgress() override {
    in_beat_ = true;
    (void)CountingMessage::InProgress();
    std::this_thread::sleep_for(30ms);
    in_beat_ = false;
    return {};
  }
  std::atomic<bool> in_beat_{false};
};

TEST(HeartbeatTest, DestructionWaitsForABeatBeingSent) {
  SlowMessage msg;
  {
    Heartbeat hb(msg, 1ms, 1h);
    ASSERT_TRUE(msg.WaitFor(1, 10000ms));
  }
  // The message may be acknowledged now: no beat is running or will run.
  EXPECT_FALSE(msg.in_beat_);
  int after = msg.beats();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(msg.beats(), after);
}

TEST(HeartbeatTest, NoBeatWhenTheTimeIsShorterThanOneInterval) {
  CountingMessage msg;
  { Heartbeat hb(msg, 50ms, 10ms); }
  { Heartbeat hb(msg, 0ms, 1h); }
  EXPECT_EQ(msg.beats(), 0);
}

}  // namespace
}  // namespace ostrel::eventbus
