// The worker's own costs: start-up to "ostrel-agent ready" and resident memory
// when idle (the process with a stand-in stage handler, against a local
// nats-server), and the main loop's cost per message (fetch, decode, handle
// with an instant handler, publish the reply while the next message is asked
// for, acknowledge). Goals for the loop: under 1 ms per request at the median
// ("median_us"), and at most 1.0 times the Go client's sequential loop
// measured in the same run ("ratio"); 1.5 times it for one-step stages.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/nats_server.h"
#include "base/testsupport/temp.h"
#include "cmd/ostrel-agent/agent_stage.h"
#include "cmd/ostrel-agent/testagent_support.h"
#include "cmd/ostrel-agent/worker.h"

namespace {

namespace eb = ::ostrel::eventbus;
namespace nats = ::ostrel::infrastructure::eventbus::nats;
namespace worker = ::ostrel::worker;
using base::testsupport::ChildProcess;
using base::testsupport::NatsServer;
using namespace std::chrono_literals;

std::unique_ptr<NatsServer> MustStartServer(benchmark::State& state) {
  auto s = NatsServer::Start();
  if (!s.ok()) {
    state.SkipWithError(s.error().message().c_str());
    return nullptr;
  }
  return std::move(*s);
}

// Reads the child's log until `needle` appears; false when it does not within
// the limit.
bool AwaitLine(int fd, std::string_view needle, std::chrono::milliseconds limit) {
  std::string seen;
  auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN};
    if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string EnvOr(const char* name, const std::string& otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : otherwise;
}

// The test build of the worker, or another build of it that
// OSTREL_BENCH_TESTAGENT names.
std::string TestAgentBin() { return EnvOr("OSTREL_BENCH_TESTAGENT", OSTREL_TESTAGENT_BIN); }

// Starts the worker and waits until it is ready; none (the benchmark marked
// failed) when it does not become ready.
std::optional<ChildProcess> StartReadyWorker(benchmark::State& state, const NatsServer& server,
                                             const std::string& bin = TestAgentBin()) {
  auto child = ChildProcess::Spawn(
      {bin},
      {.env = {"NATS_URL=" + server.url(), "OSTREL_TESTAGENT_POLL_MS=1000"}, .capture_stdout = false});
  if (!child.ok() || !AwaitLine(child->stderr_fd(), "ostrel-agent ready", 30s)) {
    state.SkipWithError("the worker did not become ready");
    return std::nullopt;
  }
  return std::move(*child);
}

void BM_StartupToReady(benchmark::State& state) {
  auto server = MustStartServer(state);
  if (!server) return;
  for (auto _ : state) {
    std::optional<ChildProcess> child = StartReadyWorker(state, *server);
    if (!child) return;
    state.PauseTiming();
    child->Stop(10s);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupToReady)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleResidentMemory(benchmark::State& state) {
  auto server = MustStartServer(state);
  if (!server) return;
  for (auto _ : state) {
    std::optional<ChildProcess> child = StartReadyWorker(state, *server);
    if (!child) return;
    // A few idle fetches.
    std::this_thread::sleep_for(3s);
    std::ifstream status("/proc/" + std::to_string(child->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) {
        state.counters["rss_kib"] = std::stod(line.substr(6));
      }
    }
    child->Stop(10s);
  }
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class InstantRequest : public worker::StageRequest {
 public:
  const worker::StageInfo& Info() const override { return info_; }
  base::Result<worker::StageReply> Handle(const base::Context&, const base::Logger&) override {
    return worker::StageReply{.status = "passed",
                              .envelope = R"({"version":1,"result":{"status":"passed"}})"};
  }

 private:
  worker::StageInfo info_{.task_id = 1, .attempt = 1, .stage = "build"};
};

class InstantHandler : public worker::StageHandler {
 public:
  base::Result<std::unique_ptr<worker::StageRequest>> Decode(std::string_view) override {
    return std::unique_ptr<worker::StageRequest>(std::make_unique<InstantRequest>());
  }
};

double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Hands the loop `limit` messages, noting when each fetch began, then ends it.
// The loop fetches from a thread of its own beside a publish, one fetch at a
// time.
class CountingBus : public worker::StageBus {
 public:
  CountingBus(worker::StageBus& inner, base::CancelFunc end, int limit)
      : inner_(inner), end_(std::move(end)), limit_(limit) {}
  base::Result<std::unique_ptr<eb::Message>> Fetch(const base::Context& ctx) override {
    if (static_cast<int>(starts.size()) == limit_) {
      end_();
      return eb::ErrNoMessage;
    }
    starts.push_back(std::chrono::steady_clock::now());
    auto r = inner_.Fetch(ctx);
    fetch_us.push_back(Micros(std::chrono::steady_clock::now() - starts.back()));
    return r;
  }
  base::Error Publish(const base::Context& ctx, std::string_view subject,
                      std::string_view data) override {
    auto t = std::chrono::steady_clock::now();
    auto e = inner_.Publish(ctx, subject, data);
    publish_us.push_back(Micros(std::chrono::steady_clock::now() - t));
    return e;
  }

  std::vector<std::chrono::steady_clock::time_point> starts;
  // Time spent in the bus's two calls, for the breakdown.
  std::vector<double> fetch_us, publish_us;

 private:
  worker::StageBus& inner_;
  base::CancelFunc end_;
  int limit_;
};

// The same loop written on the Go client (bench/natsloop), run on the same
// server and consumer: for each message a fetch, a JetStream publish of the
// reply and its acknowledgement, the message's acknowledgement, then the next
// fetch. Its median per message in microseconds; 0 when it failed.
double RunGoLoop(const NatsServer& server, int n) {
  auto r = base::testsupport::RunCommand(
      {OSTREL_NATSLOOP_BIN, "-url", server.url(), "-stream", "OSTREL_TASKS", "-consumer",
       "ostrel-agent", "-filter", "ostrel.agent.>", "-reply", "ostrel.reply.1", "-n",
       std::to_string(n)},
      {}, 120s);
  if (!r.ok() || r->exit_code != 0) return 0;
  try {
    return std::stod(r->stdout_text);
  } catch (const std::exception&) {
    return 0;
  }
}

// The worker's loop over `handler` against the Go loop on one server: each
// iteration enqueues kBatch copies of `body`, runs the worker's loop over
// them, then the Go loop over as many. Counters: the worker's median gap
// between fetches ("median_us"), its fastest ("min_us"), the Go loop's median
// ("go_median_us") and the ratio of the two medians ("ratio"); what a message
// costs beside the reply's publish, which the next fetch runs beside
// ("rest_median_us"). Run with repetitions for the spread of the ratio.
void RunLoopAgainstGo(benchmark::State& state, worker::StageHandler& handler, const std::string& body) {
  constexpr int kBatch = 200;
  auto server = MustStartServer(state);
  if (!server) return;
  const base::Context bg = base::Context::Background();
  auto client = nats::Connect(bg,
                              {.url = server->url(),
                               .subjects = {"ostrel.task.>", "ostrel.agent.>"},
                               .consumer_name = "ostrel-agent",
                               .filter_subject = "ostrel.agent.>",
                               .poll_timeout = 1s,
                               .ack_wait = worker::kAckWait},
                              nullptr);
  auto replies = nats::Connect(bg,
                               {.url = server->url(),
                                .stream_name = "REPLIES",
                                .subjects = {"ostrel.reply.>"},
                                .filter_subject = "ostrel.reply.>"},
                               nullptr);
  if (!client.ok() || !replies.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  worker::ClientBus bus(**client);
  base::Logger log = base::Logger::JSON({.level = base::Level::kError});
  std::vector<double> per_message_us, fetch_us, publish_us, rest_us, go_us;
  auto enqueue = [&] {
    for (int i = 0; i < kBatch; ++i) {
      if ((*replies)->PublishRequest(bg, "ostrel.agent.1", "ostrel.reply.1", body)) {
        return false;
      }
    }
    return true;
  };
  for (auto _ : state) {
    state.PauseTiming();
    if (!enqueue()) {
      state.SkipWithError("publish failed");
      return;
    }
    auto [ctx, cancel] = base::WithCancel(bg);
    CountingBus counting(bus, cancel, kBatch);
    state.ResumeTiming();
    worker::RunMainLoop(ctx, counting, handler, log);
    state.PauseTiming();
    for (size_t i = 1; i < counting.starts.size(); ++i) {
      per_message_us.push_back(Micros(counting.starts[i] - counting.starts[i - 1]));
      // What the publish leaves: decoding, handling, acknowledging, and the
      // wait for a fetch that took longer than the publish.
      if (i - 1 < counting.publish_us.size()) {
        rest_us.push_back(per_message_us.back() - counting.publish_us[i - 1]);
      }
    }
    fetch_us.insert(fetch_us.end(), counting.fetch_us.begin(), counting.fetch_us.end());
    publish_us.insert(publish_us.end(), counting.publish_us.begin(), counting.publish_us.end());
    // The baseline, on the same server and consumer.
    go_us.push_back(enqueue() ? RunGoLoop(*server, kBatch) : 0);
    if (go_us.back() <= 0) {
      state.SkipWithError("the Go loop failed");
      return;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  double fastest = per_message_us.empty() ? 0 : *std::min_element(per_message_us.begin(), per_message_us.end());
  state.counters["median_us"] = Median(per_message_us);
  state.counters["min_us"] = fastest;
  state.counters["fetch_median_us"] = Median(fetch_us);
  state.counters["publish_median_us"] = Median(publish_us);
  state.counters["rest_median_us"] = Median(rest_us);
  state.counters["go_median_us"] = Median(go_us);
  state.counters["ratio"] = Median(per_message_us) / Median(go_us);
}

void BM_LoopCostPerMessage(benchmark::State& state) {
  InstantHandler handler;
  RunLoopAgainstGo(state, handler, R"({"task_id":1})");
}
BENCHMARK(BM_LoopCostPerMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bus client's start as a worker restarts: Connect (dial, then the
// JetStream set-up: the stream, the durable consumer and the pull
// subscription bound to it) against a server that holds both already, beside
// a bare dial in the same run. "setup_median_us" is what the set-up adds to
// the dial.
void BM_BusConnectSetUp(benchmark::State& state) {
  auto server = MustStartServer(state);
  if (!server) return;
  const base::Context bg = base::Context::Background();
  const nats::Config cfg{.url = server->url(),
                         .subjects = {"ostrel.task.>", "ostrel.agent.>"},
                         .consumer_name = "ostrel-agent",
                         .filter_subject = "ostrel.agent.>",
                         .poll_timeout = worker::kPollTimeout,
                         .ack_wait = worker::kAckWait};
  if (auto first = nats::Connect(bg, cfg, nullptr); !first.ok()) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  std::vector<double> connect_us, dial_us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto c = nats::Connect(bg, cfg, nullptr);
    connect_us.push_back(Micros(std::chrono::steady_clock::now() - start));
    if (!c.ok()) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    state.PauseTiming();
    (*c)->Close();
    start = std::chrono::steady_clock::now();
    auto d = nats::Dial(server->url(), "");
    dial_us.push_back(Micros(std::chrono::steady_clock::now() - start));
    state.ResumeTiming();
  }
  state.counters["connect_median_us"] = Median(connect_us);
  state.counters["dial_median_us"] = Median(dial_us);
  state.counters["setup_median_us"] = Median(connect_us) - Median(dial_us);
}
BENCHMARK(BM_BusConnectSetUp)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The vendor the stage benchmarks talk to: one step that calls finish, its
// reply gzipped as vendors send it.
struct CannedStage {
  base::testsupport::FakeHttpServer vendor;
  base::testsupport::TempDir workspace;
  std::string body;
};

std::unique_ptr<CannedStage> NewCannedStage(benchmark::State& state) {
  auto c = std::make_unique<CannedStage>();
  // Compressed once, as a vendor's gzip reply, so that the vendor's side of
  // the exchange costs this process little: the client still decodes it.
  base::testsupport::FakeReply reply =
      ostrel::worker::testagent::ToolCallsCompletion({{"finish", R"({"status":"passed","summary":"Done."})"}});
  reply.body = base::testsupport::Gzip(reply.body);
  reply.headers.push_back({"Content-Encoding", "gzip"});
  c->vendor.Reply("POST", "/v1/chat/completions", std::move(reply));
  static const bool key_set = [] { return setenv("OSTREL_BENCH_VENDOR_KEY", "bench-key", 1) == 0; }();
  if (!key_set) {
    state.SkipWithError("setenv failed");
    return nullptr;
  }
  c->body = R"({"task_id":1,"attempt":1,"stage":"build","workspace":)" + *base::json::Marshal(c->workspace.path()) +
            R"(,"request":{"version":1,"task_id":1,"attempt":1,"stage":"build","model":"vendor/m",)"
            R"("mission":"Say done.","budget":{"max_steps":2}},)"
            R"("providers":{"vendor":{"class":"openai-compatible","api_key_env":"OSTREL_BENCH_VENDOR_KEY",)"
            R"("base_url":)" + *base::json::Marshal(c->vendor.url() + "/v1") + "}}}";
  return c;
}

double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The same one-step stage without the bus: decode, handle and encode on this
// thread. "cpu_us" is this thread's processor time per message (set-up, the
// request's encoding, the HTTP client's side, the reply's reading), steady on
// a busy machine; "median_us" the wall time; "vendor_connections" how many
// connections the vendor saw.
void BM_StageHandlePerMessage(benchmark::State& state) {
  std::unique_ptr<CannedStage> canned = NewCannedStage(state);
  if (!canned) return;
  std::unique_ptr<worker::StageHandler> handler = worker::NewAgentStageHandler();
  base::Logger log = base::Logger::JSON({.level = base::Level::kError, .sink = [](std::string_view) {}});
  const base::Context bg = base::Context::Background();
  std::vector<double> wall_us, cpu_us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpu = ThreadCpuMicros();
    auto request = handler->Decode(canned->body);
    if (!request.ok() || !(*request)->Handle(bg, log).ok()) {
      state.SkipWithError("the stage failed");
      return;
    }
    cpu_us.push_back(ThreadCpuMicros() - cpu);
    wall_us.push_back(Micros(std::chrono::steady_clock::now() - start));
  }
  std::set<int> connections;
  for (const base::testsupport::RecordedRequest& r : canned->vendor.Requests()) connections.insert(r.remote_port);
  state.counters["cpu_us"] = Median(cpu_us);
  state.counters["median_us"] = Median(wall_us);
  state.counters["vendor_connections"] = static_cast<double>(connections.size());
}
BENCHMARK(BM_StageHandlePerMessage)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A stage handler that notes the wall and processor time of each message's
// decoding and handling, on the loop's thread.
class TimedHandler : public worker::StageHandler {
 public:
  explicit TimedHandler(worker::StageHandler& inner) : inner_(inner) {}

  base::Result<std::unique_ptr<worker::StageRequest>> Decode(std::string_view body) override {
    Mark mark;
    auto r = inner_.Decode(body);
    if (!r.ok()) return r.error();
    return std::unique_ptr<worker::StageRequest>(std::make_unique<Request>(*this, std::move(*r), mark));
  }

  std::vector<double> wall_us, cpu_us;

 private:
  struct Mark {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = ThreadCpuMicros();
  };
  class Request : public worker::StageRequest {
   public:
    Request(TimedHandler& owner, std::unique_ptr<worker::StageRequest> inner, Mark decode)
        : owner_(owner), inner_(std::move(inner)), decode_wall_us_(Micros(std::chrono::steady_clock::now() - decode.wall)),
          decode_cpu_us_(ThreadCpuMicros() - decode.cpu) {}
    const worker::StageInfo& Info() const override { return inner_->Info(); }
    base::Result<worker::StageReply> Handle(const base::Context& ctx, const base::Logger& log) override {
      Mark mark;
      auto r = inner_->Handle(ctx, log);
      owner_.cpu_us.push_back(decode_cpu_us_ + ThreadCpuMicros() - mark.cpu);
      owner_.wall_us.push_back(decode_wall_us_ + Micros(std::chrono::steady_clock::now() - mark.wall));
      return r;
    }

   private:
    TimedHandler& owner_;
    std::unique_ptr<worker::StageRequest> inner_;
    double decode_wall_us_, decode_cpu_us_;
  };
  worker::StageHandler& inner_;
};

// One-step agent stages through the worker's own stage handler: each message
// decodes, sets up a run (runtime, provider, tools, prompt), makes one vendor
// call to a loopback vendor whose canned reply calls finish, and answers. The
// Go loop beside it does the bus work only, so the ratio is the whole cost of
// a stage against the bus's pace. "handle_median_us" and
// "handle_cpu_median_us": the wall and processor time of decoding and
// handling a message in the loop (the rest of "median_us" is the bus's).
void BM_StageLoopCostPerMessage(benchmark::State& state) {
  std::unique_ptr<CannedStage> canned = NewCannedStage(state);
  if (!canned) return;
  std::unique_ptr<worker::StageHandler> handler = worker::NewAgentStageHandler();
  TimedHandler timed(*handler);
  RunLoopAgainstGo(state, timed, canned->body);
  state.counters["handle_median_us"] = Median(timed.wall_us);
  state.counters["handle_cpu_median_us"] = Median(timed.cpu_us);
}
BENCHMARK(BM_StageLoopCostPerMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The agent itself: its start-up against /bin/true in the same run ("ratio"),
// and, once ready, how long that took and what it maps: resident and
// proportional set size and the shared libraries loaded, then its memory when
// idle. OSTREL_BENCH_AGENT names another build of the agent to measure in
// place of this one; OSTREL_BENCH_AGENT_BASELINE one to measure in the same
// run, turn about with it ("base_" counters and the ratios).
std::string AgentBin() { return EnvOr("OSTREL_BENCH_AGENT", OSTREL_AGENT_BIN); }

double MillisOf(const std::vector<std::string>& argv) {
  auto start = std::chrono::steady_clock::now();
  auto r = base::testsupport::RunCommand(argv, {}, 30s);
  if (!r.ok()) return 0;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_AgentHelpAgainstTrue(benchmark::State& state) {
  std::vector<double> help, truth;
  for (auto _ : state) {
    help.push_back(MillisOf({AgentBin(), "-h"}));
    truth.push_back(MillisOf({"/bin/true"}));
  }
  state.counters["help_ms"] = Median(help);
  state.counters["true_ms"] = Median(truth);
  state.counters["ratio"] = Median(help) / Median(truth);
}
BENCHMARK(BM_AgentHelpAgainstTrue)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// A "Name:   123 kB" line of /proc/<pid>/smaps_rollup.
double KibOf(const std::string& rollup, std::string_view name) {
  std::string key = "\n";
  key.append(name).push_back(':');
  size_t at = rollup.find(key);
  return at == std::string::npos ? 0 : std::stod(rollup.substr(at + key.size()));
}

struct AgentReading {
  double ready_ms, ready_cpu_ms, rss_kib, pss_kib, shared_libs, idle_private_kib, idle_pss_kib;
};

// The CPU time the threads of `pid` alive now have run, from the scheduler's
// account: what the start-up cost, less open to a busy machine than the time.
double CpuMillis(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "schedstat");
    double run = 0;
    if (stat >> run) ns += run;
  }
  return ns / 1e6;
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::string text = "\n";
  text.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return text;
}

// Starts `bin`, reads what it maps once ready and, a second later (its first
// fetch waiting), its private memory and PSS.
std::optional<AgentReading> ReadAgent(benchmark::State& state, const NatsServer& server, const std::string& bin) {
  auto start = std::chrono::steady_clock::now();
  std::optional<ChildProcess> child = StartReadyWorker(state, server, bin);
  if (!child) return std::nullopt;
  AgentReading r{};
  r.ready_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.ready_cpu_ms = CpuMillis(child->pid());
  const std::string proc = "/proc/" + std::to_string(child->pid());
  std::string rollup = ReadAll(proc + "/smaps_rollup");
  r.rss_kib = KibOf(rollup, "Rss");
  r.pss_kib = KibOf(rollup, "Pss");
  std::ifstream maps(proc + "/maps");
  std::set<std::string> mapped;
  for (std::string line; std::getline(maps, line);) {
    if (size_t slash = line.find('/'); slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
      mapped.insert(line.substr(slash));
    }
  }
  r.shared_libs = static_cast<double>(mapped.size());
  std::this_thread::sleep_for(1s);
  rollup = ReadAll(proc + "/smaps_rollup");
  r.idle_private_kib = KibOf(rollup, "Private_Clean") + KibOf(rollup, "Private_Dirty");
  r.idle_pss_kib = KibOf(rollup, "Pss");
  // Killed: its shutdown, which waits out the fetch in flight, is not what
  // is measured here.
  child.reset();
  return r;
}

double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Median counters of the readings (and the minimum of the start-up time),
// their names prefixed.
void Report(benchmark::State& state, const std::string& prefix, const std::vector<AgentReading>& readings) {
  auto median = [&](double AgentReading::*field) {
    std::vector<double> v;
    for (const AgentReading& r : readings) v.push_back(r.*field);
    return Median(v);
  };
  std::vector<double> ready;
  for (const AgentReading& r : readings) ready.push_back(r.ready_ms);
  state.counters[prefix + "ready_ms"] = Median(ready);
  state.counters[prefix + "ready_ms_min"] = Min(ready);
  state.counters[prefix + "ready_cpu_ms"] = median(&AgentReading::ready_cpu_ms);
  state.counters[prefix + "rss_kib"] = median(&AgentReading::rss_kib);
  state.counters[prefix + "pss_kib"] = median(&AgentReading::pss_kib);
  state.counters[prefix + "shared_libs"] = median(&AgentReading::shared_libs);
  state.counters[prefix + "idle_private_kib"] = median(&AgentReading::idle_private_kib);
  state.counters[prefix + "idle_pss_kib"] = median(&AgentReading::idle_pss_kib);
}

void BM_AgentReadyAndMemory(benchmark::State& state) {
  auto server = MustStartServer(state);
  if (!server) return;
  const std::string baseline = EnvOr("OSTREL_BENCH_AGENT_BASELINE", "");
  std::vector<AgentReading> readings, base_readings;
  for (auto _ : state) {
    std::optional<AgentReading> r = ReadAgent(state, *server, AgentBin());
    if (!r) return;
    readings.push_back(*r);
    if (baseline.empty()) continue;
    r = ReadAgent(state, *server, baseline);
    if (!r) return;
    base_readings.push_back(*r);
  }
  Report(state, "", readings);
  if (baseline.empty()) return;
  Report(state, "base_", base_readings);
  state.counters["ready_ratio"] = state.counters["ready_ms"] / state.counters["base_ready_ms"];
  state.counters["ready_ratio_min"] = state.counters["ready_ms_min"] / state.counters["base_ready_ms_min"];
}
BENCHMARK(BM_AgentReadyAndMemory)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
