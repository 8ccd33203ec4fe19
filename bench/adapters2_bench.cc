// One Chat call per adapter (Anthropic, Cohere, Gemini, Ollama) against a
// loopback fake server, with a 200-message conversation that uses tools. Each
// iteration also posts the same request bytes with the bare HTTP client and
// reads the same reply, so the counters show what encoding the request and
// decoding the reply add to the loopback round trip:
//   chat_us      one Chat call
//   raw_us       the bare round trip with the same bytes
//   codec_share  (chat_us - raw_us) / chat_us
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/anthropic/anthropic.h"
#include "vantry/provider/cohere/cohere.h"
#include "vantry/provider/gemini/gemini.h"
#include "vantry/provider/ollama/ollama.h"

namespace {

using namespace vantry;  // NOLINT: benchmark file

constexpr int kMessages = 200;

chat::Request Conversation(const std::string& model) {
  chat::Request req{.model = model, .max_tokens = 4096};
  req.messages.push_back({.role = "system", .content = "You are a careful software engineer."});
  req.messages.push_back({.role = "user", .content = "Fix the failing test in the parser package."});
  for (int i = 0; static_cast<int>(req.messages.size()) < kMessages; ++i) {
    std::string id = "call_" + std::to_string(i);
    req.messages.push_back(
        {.role = "assistant",
         .content = "Reading the next file.",
         .tool_calls = {{.id = id, .name = "read_file",
                         .arguments = R"({"path":"src/parser/file_)" + std::to_string(i) + R"(.go","limit":400})"}}});
    req.messages.push_back({.role = "tool",
                            .content = std::string(600, 'x') + " line " + std::to_string(i),
                            .name = "read_file",
                            .tool_call_id = id});
  }
  for (const char* name : {"read_file", "write_file", "edit_file", "shell", "grep", "find"}) {
    req.tools.push_back(
        {.name = name,
         .description = std::string("The workspace tool ") + name + ".",
         .parameters = R"({"type":"object","properties":{"path":{"type":"string","description":"A path)"
                       R"( in the workspace"},"limit":{"type":"integer"}},"required":["path"]})"});
  }
  return req;
}

struct Target {
  std::string path;
  std::string reply;
  std::function<std::unique_ptr<chat::Provider>(const std::string& url)> make;
  std::string model;
};

void RunChat(benchmark::State& state, const Target& t) {
  base::testsupport::FakeHttpServer server;
  server.Reply("POST", t.path, {.headers = {{"Content-Type", "application/json"}}, .body = t.reply});
  std::unique_ptr<chat::Provider> provider = t.make(server.url());
  chat::Request req = Conversation(t.model);
  base::Context ctx = base::Context::Background();
  base::Result<chat::Response> first = provider->Chat(ctx, req);
  if (!first.ok()) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  base::HttpClient client;
  base::HttpRequest raw{.method = "POST",
                        .url = server.url() + t.path,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = server.Requests().back().body};
  using Clock = std::chrono::steady_clock;
  Clock::duration chat_time{}, raw_time{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    base::Result<chat::Response> resp = provider->Chat(ctx, req);
    Clock::time_point t1 = Clock::now();
    base::Result<base::HttpResponse> bare = client.Do(ctx, raw);
    Clock::time_point t2 = Clock::now();
    if (!resp.ok() || !bare.ok()) {
      state.SkipWithError("call failed");
      return;
    }
    benchmark::DoNotOptimize(resp);
    benchmark::DoNotOptimize(bare);
    chat_time += t1 - t0;
    raw_time += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  double chat_us = std::chrono::duration<double, std::micro>(chat_time).count() / n;
  double raw_us = std::chrono::duration<double, std::micro>(raw_time).count() / n;
  state.counters["chat_us"] = chat_us;
  state.counters["raw_us"] = raw_us;
  state.counters["codec_share"] = chat_us > 0 ? (chat_us - raw_us) / chat_us : 0;
  state.counters["request_bytes"] = static_cast<double>(raw.body.size());
}

void BM_AnthropicChat(benchmark::State& state) {
  RunChat(state, {.path = "/v1/messages",
                  .reply = R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
                           R"("content":[{"type":"text","text":"Reading the test next."},{"type":"tool_use",)"
                           R"("id":"toolu_1","name":"read_file","input":{"path":"src/parser/parser_test.go"}}],)"
                           R"("stop_reason":"tool_use","usage":{"input_tokens":52000,"output_tokens":40}})",
                  .make = [](const std::string& url) {
                    return std::unique_ptr<chat::Provider>(
                        std::move(*provider::anthropic::New({.api_key = "k", .base_url = url})));
                  },
                  .model = "claude-sonnet-4-5"});
}

void BM_CohereChat(benchmark::State& state) {
  RunChat(state, {.path = "/v1/chat",
                  .reply = R"({"text":"Reading the test next.","generation_id":"g","finish_reason":"COMPLETE",)"
                           R"("tool_calls":[{"name":"read_file","parameters":{"path":"src/parser/parser_test.go"}}],)"
                           R"("meta":{"tokens":{"input_tokens":52000,"output_tokens":40}}})",
                  .make = [](const std::string& url) {
                    return std::unique_ptr<chat::Provider>(
                        std::move(*provider::cohere::New({.api_key = "k", .base_url = url + "/v1"})));
                  },
                  .model = "command-r-plus"});
}

void BM_GeminiChat(benchmark::State& state) {
  RunChat(state, {.path = "/v1beta/models/gemini-2.5-flash:generateContent",
                  .reply = R"({"candidates":[{"content":{"parts":[{"text":"Reading the test next."},)"
                           R"({"functionCall":{"name":"read_file","args":{"path":"src/parser/parser_test.go"}},)"
                           R"("thoughtSignature":"CiQBcsjafE"}],"role":"model"},"finishReason":"STOP"}],)"
                           R"("usageMetadata":{"promptTokenCount":52000,"candidatesTokenCount":40,"totalTokenCount":52040}})",
                  .make = [](const std::string& url) {
                    return std::unique_ptr<chat::Provider>(
                        std::move(*provider::gemini::New({.api_key = "k", .base_url = url})));
                  },
                  .model = "gemini-2.5-flash"});
}

void BM_OllamaChat(benchmark::State& state) {
  RunChat(state, {.path = "/api/chat",
                  .reply = R"({"model":"llama3.2","created_at":"2025-07-07T20:22:19Z","message":{"role":"assistant",)"
                           R"("content":"Reading the test next.","tool_calls":[{"function":{"name":"read_file",)"
                           R"("arguments":{"path":"src/parser/parser_test.go"}}}]},"done_reason":"stop","done":true,)"
                           R"("prompt_eval_count":52000,"eval_count":40})",
                  .make = [](const std::string& url) {
                    return std::unique_ptr<chat::Provider>(provider::ollama::New({.base_url = url}));
                  },
                  .model = "llama3.2"});
}

// Bounded iterations: the fake server keeps every request it receives.
BENCHMARK(BM_AnthropicChat)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CohereChat)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeminiChat)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OllamaChat)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
