#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

// Items a receiver has taken in a batch but not handed out still use room.
TEST(ChannelTest, BatchCountsAgainstCapacity) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(Context::Background()), 1);  // 2 is now in the receiver's batch
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_TRUE(ch.Full());
  EXPECT_FALSE(ch.TrySend(5));
  ch.Close();
  EXPECT_EQ(ch.Recv(Context::Background()), 2);
  EXPECT_EQ(ch.Recv(Context::Background()), 4);
  EXPECT_EQ(ch.Recv(Context::Background()), std::nullopt);
  EXPECT_EQ(ch.Size(), 0u);
}

// A fast sender and a receiver: every item once, in order, never more queued
// than the capacity, and the sender woken whenever room comes.
TEST(ChannelTest, OrderAndBackPressureAcrossTasks) {
  constexpr int kItems = 20000;
  Channel<int> ch(4);
  std::jthread sender([&] {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(ch.Send(Context::Background(), i));
      ASSERT_LE(ch.Size(), 4u);
    }
    ch.Close();
  });
  int want = 0;
  while (std::optional<int> got = ch.Recv(Context::Background())) {
    ASSERT_EQ(*got, want);
    ++want;
    if (want % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(want, kItems);
}

TEST(ChannelTest, AbandonFailsWaitingSendAndDropsTheBatch) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  EXPECT_EQ(ch.Recv(Context::Background()), 1);
  ASSERT_TRUE(ch.TrySend(3));
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(Context::Background(), 4)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it wait on the full queue
  ch.Abandon();
  sender.join();
  EXPECT_EQ(ch.Recv(Context::Background()), std::nullopt);  // 2 and 3 are dropped
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChannelTest, ContextEndsWaits) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.Send(ctx, 2));
  EXPECT_EQ(ch.Recv(Context::Background()), 1);
}

}  // namespace
}  // namespace base
