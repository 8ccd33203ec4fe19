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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/git_repo.h"
#include "base/testsupport/nats_server.h"
#include "base/testsupport/temp.h"
#include "cmd/ostrel-agent/testagent_support.h"
#include "internal/infrastructure/eventbus/nats/conn.h"
#include "internal/natsrpc/fakeservices/fakeservices.h"
#include "internal/natsrpc/fakeservices/git_worktrees.h"

namespace {

namespace fs = ::ostrel::natsrpc::fakeservices;
namespace nats = ::ostrel::infrastructure::eventbus::nats;
namespace testagent = ::ostrel::worker::testagent;
using namespace std::chrono_literals;

std::string Json(const std::string& s) { return *base::json::Marshal(s); }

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

double RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

void BM_TaskRunImplement(benchmark::State& state) {
  auto server = base::testsupport::NatsServer::Start();
  auto repo = base::testsupport::GitRepo::Create();
  if (!server.ok() || !repo.ok() || !repo->Commit("initial", {{"README.md", "fixture\n"}}).ok() || repo->Push()) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto fakes = fs::FakeServices::Start((*server)->url());
  if (!fakes.ok()) {
    state.SkipWithError(fakes.error().message().c_str());
    return;
  }
  base::testsupport::TempDir mount;
  fs::ServeWorktreesWithGit(**fakes, mount.path(), repo->bare_dir());
  base::testsupport::FakeHttpServer vendor;
  vendor.Reply("POST", "/plan/v1/chat/completions",
               testagent::ToolCallsCompletion({{"finish", R"({"status":"passed","summary":"Plan: add greeting."})"}}));
  vendor.Reply("POST", "/build/v1/chat/completions",
               testagent::ToolCallsCompletion({{"write", R"({"path":"greeting.txt","content":"hi\n"})"},
                                               {"finish", R"({"status":"passed","summary":"Wrote greeting.txt."})"}}));

  auto child = testagent::Process::Start(OSTREL_TESTAGENT_BIN,
                                         {"NATS_URL=" + (*server)->url(), "OSTREL_TESTAGENT_MOUNT=" + mount.path(),
                                          "OSTREL_TESTAGENT_POLL_MS=1000"});
  if (!child.ok() || !(*child)->Await("ostrel-agent ready", 30s)) {
    state.SkipWithError("the worker did not become ready");
    return;
  }
  auto conn = nats::Dial((*server)->url(), "");
  if (!conn.ok()) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  auto provider = [&](const std::string& path) {
    return R"({"class":"openai-compatible","base_url":)" + Json(vendor.url() + path) + "}";
  };
  const std::string request =
      R"({"task":{"id":1,"owner":"acme","repo":"widgets","issue_number":7,"title":"Add greeting",)"
      R"("body":"Please add a greeting file.","status":"running","attempt":1,"source":"github"},)"
      R"("repo":{"owner":"acme","name":"widgets","base":"main","ecosystem":"plain"},)"
      R"("cfg":{"models":{"planner":"plan/m","builder":"build/m"},"budgets":{"max_steps":4}},)"
      R"("providers":{"plan":)" + provider("/plan/v1") + R"(,"build":)" + provider("/build/v1") + "}}";

  const pid_t pid = (*child)->pid();
  state.counters["rss_idle_kib"] = RssKib(pid);
  std::atomic<double> rss_run{0};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      double rss = RssKib(pid);
      if (rss > rss_run.load()) rss_run.store(rss);
      std::this_thread::sleep_for(2ms);
    }
  });

  std::vector<double> run_ms;
  double cpu_before = CpuMillis(pid);
  int64_t runs = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto reply = conn->Request(ctx, "ostrel.taskrun.1", request);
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
  (*child)->Terminate();
}
BENCHMARK(BM_TaskRunImplement)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
