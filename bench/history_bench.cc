// The request of an agent step over a growing history: the library's own work
// per chat call against the loopback round trip of the same bytes, measured
// side by side in each iteration, and the cost of building a step's body when
// the history was sent before (its messages' wire forms kept) against
// encoding every message afresh, for the chat-completions family and for
// the Anthropic adapter.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/anthropic/anthropic_internal.h"
#include "vantry/provider/chatcompletions/engine.h"
#include "vantry/provider/groq/groq.h"

namespace {

using base::testsupport::FakeHttpServer;
using vantry::chat::Message;
using vantry::chat::Request;
namespace cc = vantry::provider::chatcompletions;

constexpr char kPath[] = "/openai/v1/chat/completions";
constexpr cc::Traits kTraits{.name = "groq", .parallel_tool_calls = true};

// The two messages of one agent turn: the model's call and the tool's answer,
// sealed as the generation loop seals the messages it appends.
void AddTurn(std::vector<Message>& out, int i) {
  const std::string id = "call_" + std::to_string(i);
  out.push_back({.role = "assistant",
                 .content = "Reading it.",
                 .tool_calls = {{.id = id,
                                 .name = "read_file",
                                 .arguments = R"({"path":"src/module_)" + std::to_string(i) + R"(.cc"})"}}});
  out.back().wire_cache.Seal();
  out.push_back({.role = "tool",
                 .content = std::string(400, 'x') + "\n\tint f(int a) { return a <b> 2 & \"q\"; }\n",
                 .name = "read_file",
                 .tool_call_id = id});
  out.back().wire_cache.Seal();
}

// A system prompt, a task, then agent turns up to `size` messages.
Request History(int size) {
  Request req{.model = "llama-3.3-70b-versatile", .temperature = 0.2f};
  req.max_tokens = 4096;
  req.messages.push_back({.role = "system", .content = "You are a careful engineer. Answer briefly."});
  req.messages.push_back({.role = "user", .content = "Find what src/module_0.cc does."});
  for (int i = 0; static_cast<int>(req.messages.size()) + 2 <= size; ++i) AddTurn(req.messages, i);
  for (const char* name : {"read_file", "write_file", "grep", "find", "run_tests"}) {
    req.tools.push_back({.name = name,
                         .description = "A workspace tool",
                         .parameters = R"({"type": "object", "properties": {"path": {"type": "string"}},
                                           "required": ["path"]})"});
  }
  return req;
}

std::string Reply() {
  return R"({"id":"chatcmpl-1","model":"llama-3.3-70b-versatile","choices":[{"index":0,"message":)"
         R"({"role":"assistant","content":"","tool_calls":[{"id":"call_x","type":"function","function":)"
         R"({"name":"read_file","arguments":"{\"path\":\"src/a.cc\"}"}}]},"finish_reason":"tool_calls"}],)"
         R"("usage":{"prompt_tokens":20000,"completion_tokens":40,"total_tokens":20040}})";
}

double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The processor time this thread has used, in microseconds: unlike the
// clock, it does not grow while the thread waits or is not running.
double ThreadMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The median of `v` (reordered).
double Median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Each iteration: one raw POST of the body's bytes (the floor) and one Chat
// call of the same conversation, in turn first (so that neither always finds
// the other's effects on the connection, the server thread and the caches).
// library_us = chat - raw by the clock; library_cpu_us the same by this
// thread's processor time (what the library itself computes, steady on a
// busy machine); share = library_us / roundtrip_us and cpu_share =
// library_cpu_us / roundtrip_us, from the sums over all iterations; the
// *_med counters take medians over the iterations instead (the median of
// each iteration's difference over the median round trip), which a
// preempted iteration on a loaded machine cannot move. `first` forgets
// every kept wire form before each call: a conversation's first call, where
// every message is encoded.
void LibraryShare(benchmark::State& state, bool first) {
  FakeHttpServer server;
  server.Reply("POST", kPath, {.body = Reply()});
  auto provider = *vantry::provider::groq::New({.api_key = "k", .base_url = server.url() + "/openai/v1"});
  base::HttpClient client;
  auto body = cc::BuildBody(kTraits, History(static_cast<int>(state.range(0))), false);
  auto raw = cc::NewRequest(kTraits, {&client, server.url() + kPath, {"Authorization", "Bearer k"}}, body->object);
  std::vector<double> raw_us, chat_us, diff_us, diff_cpu_us;
  double raw_cpu_sum = 0;
  double chat_cpu_sum = 0;
  Request req = History(static_cast<int>(state.range(0)));
  bool raw_first = true;
  for (auto _ : state) {
    if (first) {
      for (Message& m : req.messages) m.wire_cache.Clear();
      for (auto& t : req.tools) t.wire_cache.Clear();
    }
    double raw_wall = 0, raw_cpu = 0, chat_wall = 0, chat_cpu = 0;
    auto send_raw = [&] {
      const double c0 = ThreadMicros();
      auto t0 = std::chrono::steady_clock::now();
      auto r = client.Do(base::Context::Background(), *raw);
      benchmark::DoNotOptimize(r);
      raw_wall = Micros(std::chrono::steady_clock::now() - t0);
      raw_cpu = ThreadMicros() - c0;
    };
    auto send_chat = [&] {
      const double c0 = ThreadMicros();
      auto t0 = std::chrono::steady_clock::now();
      auto answer = provider->Chat(base::Context::Background(), req);
      chat_wall = Micros(std::chrono::steady_clock::now() - t0);
      chat_cpu = ThreadMicros() - c0;
      if (!answer.ok()) state.SkipWithError(answer.error().message().c_str());
      benchmark::DoNotOptimize(answer);
    };
    if (raw_first) {
      send_raw();
      send_chat();
    } else {
      send_chat();
      send_raw();
    }
    raw_first = !raw_first;
    raw_us.push_back(raw_wall);
    chat_us.push_back(chat_wall);
    diff_us.push_back(chat_wall - raw_wall);
    diff_cpu_us.push_back(chat_cpu - raw_cpu);
    raw_cpu_sum += raw_cpu;
    chat_cpu_sum += chat_cpu;
  }
  const double n = static_cast<double>(state.iterations());
  double raw_sum = 0, chat_sum = 0;
  for (double v : raw_us) raw_sum += v;
  for (double v : chat_us) chat_sum += v;
  state.counters["roundtrip_us"] = raw_sum / n;
  state.counters["library_us"] = (chat_sum - raw_sum) / n;
  state.counters["share"] = (chat_sum - raw_sum) / raw_sum;
  state.counters["library_cpu_us"] = (chat_cpu_sum - raw_cpu_sum) / n;
  state.counters["cpu_share"] = (chat_cpu_sum - raw_cpu_sum) / raw_sum;
  const double raw_med = Median(raw_us);
  state.counters["roundtrip_med_us"] = raw_med;
  state.counters["share_med"] = Median(diff_us) / raw_med;
  state.counters["cpu_share_med"] = Median(diff_cpu_us) / raw_med;
}
void BM_LibraryShareOfChatCall(benchmark::State& state) { LibraryShare(state, false); }
void BM_LibraryShareOfFirstCall(benchmark::State& state) { LibraryShare(state, true); }
BENCHMARK(BM_LibraryShareOfChatCall)->Arg(2)->Arg(20)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryShareOfFirstCall)->Arg(2)->Arg(20)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The encoded body of one step, by the chat-completions family or by the
// Anthropic adapter.
std::size_t ChatCompletionsBody(const Request& req) {
  base::HttpClient client;
  auto body = cc::BuildBody(kTraits, req, false);
  auto http_req = cc::NewRequest(kTraits, {&client, "http://127.0.0.1:1/c", {"Authorization", "Bearer k"}},
                                 body->object);
  return http_req->body.size();
}

std::size_t AnthropicBody(const Request& req) {
  auto built = vantry::provider::anthropic::internal::BuildBody(req, false);
  return vantry::provider::anthropic::internal::Encode(built->body)->size();
}

// One agent step's body: a new turn is added to a history sent before, then
// taken away again. `fresh` forgets every kept wire form first, which is what
// each step cost when the whole history was encoded every time.
void StepBuild(benchmark::State& state, std::size_t (*build)(const Request&), bool fresh) {
  Request req = History(static_cast<int>(state.range(0)));
  benchmark::DoNotOptimize(build(req));
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (fresh) {
      for (Message& m : req.messages) m.wire_cache.Clear();
      for (auto& t : req.tools) t.wire_cache.Clear();
    }
    AddTurn(req.messages, 1 << 20);
    bytes = build(req);
    req.messages.resize(req.messages.size() - 2);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_StepBuildKept(benchmark::State& state) { StepBuild(state, &ChatCompletionsBody, false); }
void BM_StepBuildFresh(benchmark::State& state) { StepBuild(state, &ChatCompletionsBody, true); }
void BM_AnthropicStepBuildKept(benchmark::State& state) { StepBuild(state, &AnthropicBody, false); }
void BM_AnthropicStepBuildFresh(benchmark::State& state) { StepBuild(state, &AnthropicBody, true); }
BENCHMARK(BM_StepBuildKept)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepBuildFresh)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnthropicStepBuildKept)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnthropicStepBuildFresh)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
