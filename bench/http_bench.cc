// A stage's first call to its vendor: through the process's shared client
// (base::SharedHttpClient), which finds the connection an earlier stage left
// idle, against the baseline of a client of its own per stage, which connects
// anew, measured in the same run ("ratio": shared over own). The vendor is a
// loopback server, so this is the least a new connection costs: to a real
// vendor a TLS handshake comes on top.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "base/http.h"
#include "base/testsupport/fake_http_server.h"

namespace {

using namespace std::chrono_literals;

template <typename MakeClient>
double MicrosPerStage(const base::testsupport::FakeHttpServer& server, int stages, MakeClient make) {
  const base::Context ctx = base::Context::Background();
  const base::HttpRequest req{.method = "POST", .url = server.url() + "/v1/chat/completions", .body = "{}"};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < stages; ++i) {
    base::HttpClient client = make();
    if (!client.Do(ctx, req).ok()) return 0;
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / stages;
}

void BM_StageClient(benchmark::State& state) {
  constexpr int kStages = 100;
  base::testsupport::FakeHttpServer server;
  server.Default({.body = R"({"choices":[]})"});
  const base::HttpClientOptions opts{.timeout = 300s};
  std::vector<double> shared, own;
  for (auto _ : state) {
    shared.push_back(MicrosPerStage(server, kStages, [&] { return base::SharedHttpClient(server.url(), opts); }));
    state.PauseTiming();
    own.push_back(MicrosPerStage(server, kStages, [&] { return base::HttpClient(opts); }));
    state.ResumeTiming();
    if (shared.back() == 0 || own.back() == 0) {
      state.SkipWithError("a call failed");
      return;
    }
  }
  double s = 0, o = 0;
  for (size_t i = 0; i < shared.size(); ++i) {
    s += shared[i];
    o += own[i];
  }
  state.counters["shared_us"] = s / static_cast<double>(shared.size());
  state.counters["own_us"] = o / static_cast<double>(own.size());
  state.counters["ratio"] = s / o;
}
BENCHMARK(BM_StageClient)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
