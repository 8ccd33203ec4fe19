// A gate script end to end: its helper, evaluation, the call of Check and the
// findings back, side by side in one run:
// - own: the gate starts its helper and interpreter itself;
// - spare: the run's spare helper was made ahead and is ready (goal: 5 ms);
// - spare_opened: the spare is opened just before the gate, which waits for
//   its start (no worse than own).
// Reported per case: first_ms (its first gate; the process's first for own), min_ms,
// median_ms, and the helper's memory as the script reads it at the end of its
// work: resident (helper_rss_kib, mostly the executable's pages, shared with
// every other helper) and its own anonymous memory (helper_anon_kib).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testsupport/temp.h"
#include "internal/gate/gateeval/gateeval.h"

namespace {

constexpr char kGate[] = R"go(package gate

import (
	"os"
	"strings"

	"ostrel-core/internal/gate"
)

func Check(c gate.GateContext) []gate.Finding {
	var out []gate.Finding
	for _, f := range c.ChangedFiles {
		if strings.HasSuffix(f, ".go") {
			out = append(out, gate.Finding{Level: "warning", File: f, Message: "go file changed"})
		}
	}
	status, _ := os.ReadFile("/proc/self/status")
	for _, line := range strings.Split(string(status), "\n") {
		if strings.HasPrefix(line, "VmRSS:") || strings.HasPrefix(line, "RssAnon:") {
			out = append(out, gate.Finding{Level: "rss", Message: strings.Fields(line)[1]})
		}
	}
	return out
}
)go";

enum Case { kOwn, kSpare, kSpareOpened };

void BM_GateScriptEndToEnd(benchmark::State& state) {
  ::setenv("OSTREL_BUILD_DIR", OSTREL_BENCH_BUILD_DIR, 0);
  const auto which = static_cast<Case>(state.range(0));
  base::testsupport::TempDir dir;
  if (auto err = base::testsupport::WriteFile(dir.path() + "/.ostrel/gate.go", kGate)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  ostrel::gate::GateContext gc{.diff = "+x\n", .changed_files = {"a.go", "b.txt", "c/d.go"}, .dir = dir.path(),
                               .base_ref = "origin/main", .repo = "o/r"};
  const base::Context ctx = base::Context::Background();
  double rss = 0, anon = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    std::optional<ostrel::gateeval::Spare> spare;
    if (which != kOwn) spare.emplace(ctx);
    // Ready well before the gate, as when a run's first stages come first.
    if (which == kSpare) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    auto r = ostrel::gateeval::Evaluate(ctx, gc);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!r.ok() || r->size() != 4) {
      state.SkipWithError(r.ok() ? "wrong findings" : r.error().message().c_str());
      return;
    }
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1e3);
    rss = std::stod((*r)[2].message);
    anon = std::stod((*r)[3].message);
  }
  if (ms.empty()) return;
  state.counters["first_ms"] = ms.front();
  std::sort(ms.begin(), ms.end());
  state.counters["min_ms"] = ms.front();
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["helper_rss_kib"] = rss;
  state.counters["helper_anon_kib"] = anon;
}
BENCHMARK(BM_GateScriptEndToEnd)
    ->ArgName("case")
    ->Arg(kOwn)
    ->Arg(kSpare)
    ->Arg(kSpareOpened)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
