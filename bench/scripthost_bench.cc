// A gate script end to end: helper start, evaluation, the call of Check and
// the findings back. Goal: under 50 ms per evaluation. The helper's resident
// memory (read by the script itself) is reported as helper_rss_kib.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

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
		if strings.HasPrefix(line, "VmRSS:") {
			out = append(out, gate.Finding{Level: "rss", Message: strings.Fields(line)[1]})
		}
	}
	return out
}
)go";

void BM_GateScriptEndToEnd(benchmark::State& state) {
  ::setenv("OSTREL_BUILD_DIR", OSTREL_BENCH_BUILD_DIR, 0);
  base::testsupport::TempDir dir;
  if (auto err = base::testsupport::WriteFile(dir.path() + "/.ostrel/gate.go", kGate)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  ostrel::gate::GateContext gc{.diff = "+x\n", .changed_files = {"a.go", "b.txt", "c/d.go"}, .dir = dir.path(),
                               .base_ref = "origin/main", .repo = "o/r"};
  double rss = 0;
  for (auto _ : state) {
    auto r = ostrel::gateeval::Evaluate(base::Context::Background(), gc);
    if (!r.ok() || r->size() != 3) {
      state.SkipWithError(r.ok() ? "wrong findings" : r.error().message().c_str());
      return;
    }
    rss = std::stod(r->back().message);
  }
  state.counters["helper_rss_kib"] = rss;
}
BENCHMARK(BM_GateScriptEndToEnd)->Unit(benchmark::kMillisecond);

}  // namespace
