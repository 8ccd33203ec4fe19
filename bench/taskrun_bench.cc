// The worker's own cost of one task run of the implement workflow: the test
// build of the worker (real start-up and task-run handling) against a local
// nats-server, a vendor that answers at once (a plan, then a one-file change)
// and sibling services faked over NATS that answer at once (the worktree
// service doing its git work in this process, outside the worker's account).
// Per run: the wall time from request to reply ("run_ms_median"), and the
// worker's CPU time ("worker_cpu_ms", user and system, from /proc); the
// resident memory of the worker before the first run ("rss_idle_kib") and the
// most seen while runs go on, sampled every few milliseconds ("rss_run_kib").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/taskrun_bed.h"

namespace {

namespace testagent = ::ostrel::worker::testagent;
using ::ostrel::bench::StatusKib;
using ::ostrel::bench::TaskRunBed;
using namespace std::chrono_literals;

// The process's user plus system CPU time.
double CpuMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  // Fields 3 onward; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

void BM_TaskRunImplement(benchmark::State& state) {
  std::unique_ptr<TaskRunBed> bed = TaskRunBed::Start(state, {{"README.md", "fixture\n"}});
  if (!bed) return;
  bed->vendor().Reply(
      "POST", "/plan/v1/chat/completions",
      testagent::ToolCallsCompletion({{"finish", R"({"status":"passed","summary":"Plan: add greeting."})"}}));
  bed->vendor().Reply("POST", "/build/v1/chat/completions",
                      testagent::ToolCallsCompletion(
                          {{"write", R"({"path":"greeting.txt","content":"hi\n"})"},
                           {"finish", R"({"status":"passed","summary":"Wrote greeting.txt."})"}}));
  const std::string request = bed->Request("Add greeting", "Please add a greeting file.");

  const pid_t pid = bed->pid();
  state.counters["rss_idle_kib"] = StatusKib(pid, "VmRSS");
  std::atomic<double> rss_run{0};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      double rss = StatusKib(pid, "VmRSS");
      if (rss > rss_run.load()) rss_run.store(rss);
      std::this_thread::sleep_for(2ms);
    }
  });

  std::vector<double> run_ms;
  double cpu_before = CpuMillis(pid);
  int64_t runs = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    auto reply = bed->Ask(request, 60s);
    run_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (!reply.ok() || reply->find(R"("status":"pr_open")") == std::string::npos) {
      state.SkipWithError(reply.ok() ? reply->c_str() : reply.error().message().c_str());
      break;
    }
    ++runs;
  }
  double cpu = CpuMillis(pid) - cpu_before;
  sampler.request_stop();
  sampler.join();
  state.counters["run_ms_median"] = Median(run_ms);
  state.counters["worker_cpu_ms"] = runs > 0 ? cpu / static_cast<double>(runs) : 0;
  state.counters["rss_run_kib"] = rss_run.load();
}
BENCHMARK(BM_TaskRunImplement)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
