// A stage's first call to its vendor: through the process's shared client
// (base::SharedHttpClient), which finds the connection an earlier stage left
// idle, against the baseline of a client of its own per stage, which connects
// anew, measured in the same run ("ratio": shared over own). The vendor is a
// loopback server, so this is the least a new connection costs: to a real
// vendor a TLS handshake comes on top. That server ends a connection after
// five requests, so even the shared client connects for one call in five
// ("shared_connections" against "own_connections").
#include <benchmark/benchmark.h>

#include <chrono>
#include <set>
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
  // Connections the server saw in each mode (told apart by their client port).
  std::set<int> shared_conns, own_conns;
  auto note = [&](std::set<int>& conns, size_t from) {
    std::vector<base::testsupport::RecordedRequest> reqs = server.Requests();
    for (size_t i = from; i < reqs.size(); ++i) conns.insert(reqs[i].remote_port);
    return reqs.size();
  };
  size_t seen = 0;
  for (auto _ : state) {
    shared.push_back(MicrosPerStage(server, kStages, [&] { return base::SharedHttpClient(server.url(), opts); }));
    state.PauseTiming();
    seen = note(shared_conns, seen);
    own.push_back(MicrosPerStage(server, kStages, [&] { return base::HttpClient(opts); }));
    seen = note(own_conns, seen);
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
  state.counters["shared_connections"] = static_cast<double>(shared_conns.size());
  state.counters["own_connections"] = static_cast<double>(own_conns.size());
}
BENCHMARK(BM_StageClient)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
