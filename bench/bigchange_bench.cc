// The worker's peak memory over one task run of the implement workflow whose
// builder's shell writes a 200 MiB text file into the change: the test build
// of the worker (real start-up and task-run handling) against a local
// nats-server, a vendor that answers at once, and sibling services faked over
// NATS (the worktree service doing its git work in this process, outside the
// worker's account). The change is committed, its lines counted by the diff
// cap and, with a gate script in the repository, its patch handed to the
// script. Reported: the worker's resident memory before the run
// ("rss_idle_mib") and its peak over the whole run, from the kernel's
// high-water mark ("rss_peak_mib"); the goal is a peak under 256 MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include "bench/taskrun_bed.h"

namespace {

namespace testagent = ::ostrel::worker::testagent;
using ::ostrel::bench::StatusKib;
using ::ostrel::bench::TaskRunBed;
using namespace std::chrono_literals;

constexpr char kGateScript[] = R"(package gate

import "ostrel-core/internal/gate"

func Check(c gate.GateContext) []gate.Finding {
	return []gate.Finding{{Level: "warning", Message: "seen " + c.Diff[len(c.Diff)-40:]}}
}
)";

// range(0): whether the repository has a gate script.
void BM_TaskRunWithA200MiBFile(benchmark::State& state) {
  const bool gate_script = state.range(0) != 0;
  std::map<std::string, std::string> files = {{"README.md", "fixture\n"}};
  if (gate_script) files[".ostrel/gate.go"] = kGateScript;
  std::unique_ptr<TaskRunBed> bed = TaskRunBed::Start(state, files);
  if (!bed) return;
  bed->vendor().Reply(
      "POST", "/plan/v1/chat/completions",
      testagent::ToolCallsCompletion({{"finish", R"({"status":"passed","summary":"Plan: add data."})"}}));
  bed->vendor().Reply(
      "POST", "/build/v1/chat/completions",
      testagent::ToolCallsCompletion(
          {{"shell", R"({"command":"yes 'a line of generated text for the change, some sixty bytes' | )"
                     R"(head -c 209715200 > big.txt","timeout":600})"},
           {"write", R"({"path":"big.md","content":"A large generated file.\n"})"},
           {"finish", R"({"status":"passed","summary":"Wrote big.txt."})"}}));
  // A cap far above the change, so that its lines are counted.
  const std::string request = bed->Request("Add data", "Please add a data file.", R"("diff_cap_lines":100000000)");

  state.counters["rss_idle_mib"] = StatusKib(bed->pid(), "VmRSS") / 1024.0;
  for (auto _ : state) {
    auto reply = bed->Ask(request, 600s);
    if (!reply.ok() || reply->find(R"("status":"pr_open")") == std::string::npos) {
      state.SkipWithError(reply.ok() ? reply->c_str() : reply.error().message().c_str());
      break;
    }
  }
  state.counters["rss_peak_mib"] = StatusKib(bed->pid(), "VmHWM") / 1024.0;
  if (gate_script && bed->worker().log().find("seen ") == std::string::npos) {
    state.SkipWithError("the gate script did not run");
  }
}
BENCHMARK(BM_TaskRunWithA200MiBFile)
    ->ArgName("gate_script")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
