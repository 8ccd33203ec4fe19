// The streaming generation in memory: a model answer of many small chunks
// read through StreamText's full stream (with and without the text stream
// read too), against reading the same chunks straight from the model's
// stream. The difference per chunk is what the streaming API costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "vantry/core/stream_impl.h"

namespace {

using namespace vantry;

constexpr int kChunks = 20000;

// Hands out `count` text chunks and then a final one, from memory.
class MemoryStream : public chat::Stream {
 public:
  explicit MemoryStream(int count) : left_(count) {}
  base::Error Close() override { return {}; }
  base::Result<chat::Chunk> Next(const base::Context&) override {
    if (left_ == 0) return chat::Chunk{.finish_reason = "stop", .done = true};
    --left_;
    return chat::Chunk{.delta = "token ", .role = chat::RoleAssistant};
  }

 private:
  int left_;
};

class MemoryProvider : public chat::Provider {
 public:
  base::Result<chat::Response> Chat(const base::Context&, const chat::Request&) override {
    return chat::ErrProviderUnavailable;
  }
  base::Result<std::unique_ptr<chat::Stream>> ChatStream(const base::Context&, const chat::Request&) override {
    return std::unique_ptr<chat::Stream>(std::make_unique<MemoryStream>(kChunks));
  }
  std::string Name() const override { return "memory"; }
};

double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Each iteration reads the chunks straight from the stream (the floor), then
// runs one streamed generation over the same chunks. per_chunk_us is the
// difference per chunk; floor_us_per_chunk the direct read's.
void StreamedGeneration(benchmark::State& state, bool read_text) {
  auto provider = std::make_shared<MemoryProvider>();
  double floor_us = 0;
  double stream_us = 0;
  std::int64_t parts = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto direct = provider->ChatStream(base::Context::Background(), {});
    for (;;) {
      auto c = (*direct)->Next(base::Context::Background());
      benchmark::DoNotOptimize(c);
      if (c->done) break;
    }
    auto t1 = std::chrono::steady_clock::now();
    auto r = core::StreamText(base::Context::Background(), provider, {.model = "m", .prompt = "go"});
    std::jthread texts;
    if (read_text) {
      texts = std::jthread([&] {
        while (auto t = r->text_stream.Recv(base::Context::Background())) benchmark::DoNotOptimize(t);
      });
    }
    while (auto p = r->full_stream.Recv(base::Context::Background())) {
      benchmark::DoNotOptimize(p);
      ++parts;
    }
    if (texts.joinable()) texts.join();
    auto t2 = std::chrono::steady_clock::now();
    floor_us += Micros(t1 - t0);
    stream_us += Micros(t2 - t1);
  }
  const double chunks = static_cast<double>(state.iterations()) * kChunks;
  state.counters["floor_us_per_chunk"] = floor_us / chunks;
  state.counters["per_chunk_us"] = (stream_us - floor_us) / chunks;
  state.SetItemsProcessed(parts);
}

void BM_StreamTextFullOnly(benchmark::State& state) { StreamedGeneration(state, false); }
void BM_StreamTextFullAndText(benchmark::State& state) { StreamedGeneration(state, true); }
BENCHMARK(BM_StreamTextFullOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamTextFullAndText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
