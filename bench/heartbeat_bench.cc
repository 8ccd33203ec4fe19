// What keeping a message from redelivery costs a stage that ends before its
// first beat is due (the common case: the first beat comes after a quarter of
// the acknowledgement wait). The baseline, measured in the same run, is a
// thread started and joined per message, waiting for its first beat;
// "ratio" is the heartbeat's time over the baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/eventbus/heartbeat.h"

namespace {

namespace eb = ::ostrel::eventbus;
using namespace std::chrono_literals;

constexpr auto kInterval = 75s;
constexpr auto kStopAfter = 30min;

class QuietMessage : public eb::Message {
 public:
  base::Error Ack() override { return {}; }
  std::string_view Data() const override { return {}; }
  base::Error InProgress() override { return {}; }
  base::Error Nak() override { return {}; }
  base::Result<std::string> ReplyAddress() const override { return eb::ErrNoReplyAddress; }
  std::string_view Subject() const override { return "s"; }
  base::Error Term() override { return {}; }
};

// A thread of its own per message, beating until stopped.
class ThreadPerMessage {
 public:
  ThreadPerMessage(eb::Message& msg, base::Clock::duration interval)
      : thread_([this, &msg, interval](std::stop_token stop) {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, stop, interval, [] { return false; })) {
            if (stop.stop_requested()) return;
            (void)msg.InProgress();
          }
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

template <typename Beat>
double NanosPerMessage(int n) {
  QuietMessage msg;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<Beat, eb::Heartbeat>) {
      eb::Heartbeat beat(msg, kInterval, kStopAfter);
      benchmark::DoNotOptimize(&beat);
    } else {
      Beat beat(msg, kInterval);
      benchmark::DoNotOptimize(&beat);
    }
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

void BM_HeartbeatPerMessage(benchmark::State& state) {
  constexpr int kRound = 2000;
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    ours += NanosPerMessage<eb::Heartbeat>(kRound);
    state.PauseTiming();
    baseline += NanosPerMessage<ThreadPerMessage>(kRound);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRound);
  state.counters["ns_per_message"] = ours / static_cast<double>(state.iterations());
  state.counters["thread_ns_per_message"] = baseline / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / baseline;
}
BENCHMARK(BM_HeartbeatPerMessage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
