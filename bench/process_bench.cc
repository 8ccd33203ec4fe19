// Cost of starting and reading children through base::Run.
#include <benchmark/benchmark.h>

#include "base/process.h"

namespace {

base::RunOptions Argv(std::vector<std::string> argv) {
  base::RunOptions o;
  o.argv = std::move(argv);
  return o;
}

void BM_RunTrue(benchmark::State& state) {
  const base::RunOptions o = Argv({"/bin/true"});
  for (auto _ : state) {
    base::RunResult r = base::Run(base::Context::Background(), o);
    if (r.err) state.SkipWithError(r.err.message().c_str());
  }
}
BENCHMARK(BM_RunTrue);

void BM_RunEcho(benchmark::State& state) {
  const base::RunOptions o = Argv({"echo", "hello"});
  for (auto _ : state) {
    base::RunResult r = base::Run(base::Context::Background(), o);
    if (r.err || r.out.data != "hello\n") state.SkipWithError("echo failed");
  }
}
BENCHMARK(BM_RunEcho);

void BM_Read10MB(benchmark::State& state) {
  constexpr std::int64_t kBytes = 10 << 20;
  const base::RunOptions o = Argv({"head", "-c", std::to_string(kBytes), "/dev/zero"});
  for (auto _ : state) {
    base::RunResult r = base::Run(base::Context::Background(), o);
    if (r.err || r.out.data.size() != static_cast<std::size_t>(kBytes)) {
      state.SkipWithError("head failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Read10MB)->Unit(benchmark::kMillisecond);

}  // namespace
