// A process's first grep call against the host's rg run directly on the same
// search over /usr/include. Each iteration prepares a fresh image of
// the embedded ripgrep (as building the process's first grep tool does;
// prepare_ms), builds a tool on it and times its first call, and times raw rg,
// the two taking turns going first. The counters give the medians and the ratio
// of the first call to raw rg (the target is at most 1.05).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "vantry/toolkit/rg/rg.h"
#include "vantry/toolkit/toolkit_internal.h"

namespace {

namespace toolkit = vantry::toolkit;

// The tree searched, read in place: /usr/include below it.
constexpr const char* kDir = "/usr";
// Few matches: the whole tree is read, the output is small.
constexpr const char* kPattern = "EXPORT_SYMBOL_GPL|__attribute_deprecated_msg__";

double Millis(base::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_GrepFirstCallVsRawRg(benchmark::State& state) {
  base::RunOptions raw;
  raw.argv = {"rg",       "--line-number", "--with-filename", "--no-heading", "--color=never",
              "--smart-case", "--",        kPattern,          "include"};
  raw.dir = kDir;
  const std::string args = std::string(R"({"pattern":")") + kPattern + R"(","path":"include"})";
  toolkit::HeadlessBridge bridge(std::nullopt, "");
  std::vector<double> raw_ms, first_ms, prepare_ms;
  bool raw_first = true;  // the two take turns going first
  for (auto _ : state) {
    // A fresh process's tool: built (the image prepared, as NewGrepTool does),
    // then called once.
    auto start = base::Clock::now();
    base::Result<base::UniqueFd> image = vantry::toolkit::rg::extract(base::DefaultTempDir());
    prepare_ms.push_back(Millis(base::Clock::now() - start));
    if (!image.ok()) {
      state.SkipWithError(image.error().message().c_str());
      break;
    }
    const int fd = image->get();
    toolkit::Tool grep = toolkit::newGrepTool(kDir, nullptr, [fd]() -> base::Result<int> { return fd; });

    auto run_raw = [&] {
      auto s = base::Clock::now();
      base::RunResult r = base::Run(base::Context::Background(), raw);
      raw_ms.push_back(Millis(base::Clock::now() - s));
      return !r.err;
    };
    auto run_first = [&] {
      auto s = base::Clock::now();
      base::Result<toolkit::Result> res = grep.execute(base::Context::Background(), args, bridge);
      first_ms.push_back(Millis(base::Clock::now() - s));
      return res.ok() && !res->is_error;
    };
    const bool ok = raw_first ? (run_raw() && run_first()) : (run_first() && run_raw());
    raw_first = !raw_first;
    if (!ok) {
      state.SkipWithError("a search failed");
      break;
    }
  }
  const double raw_median = Median(raw_ms);
  const double first_median = Median(first_ms);
  state.counters["raw_rg_ms"] = raw_median;
  state.counters["first_call_ms"] = first_median;
  state.counters["ratio"] = raw_median > 0 ? first_median / raw_median : 0;
  state.counters["prepare_ms"] = Median(prepare_ms);
}
BENCHMARK(BM_GrepFirstCallVsRawRg)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
