// Chat adapters against a loopback server: the cost of building and encoding
// a long conversation and decoding the reply, set against the raw round trip
// of the same bytes; and the chunk rate of a long event stream against raw
// line reads of the same body.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/http.h"
#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/chatcompletions/engine.h"
#include "vantry/provider/groq/groq.h"

namespace {

using base::testsupport::FakeHttpServer;
using vantry::chat::Request;

constexpr char kPath[] = "/openai/v1/chat/completions";

Request Conversation() {
  Request req;
  req.model = "llama-3.3-70b-versatile";
  req.messages.push_back({.role = "system", .content = "You are a careful engineer. Answer briefly."});
  for (int i = 0; i < 199; ++i) {
    if (i % 3 == 0) {
      req.messages.push_back({.role = "user", .content = "Please look at file src/module_" + std::to_string(i) +
                                                        ".cc and tell me what the function does, step by step."});
    } else if (i % 3 == 1) {
      req.messages.push_back({.role = "assistant",
                              .content = "Reading it.",
                              .tool_calls = {{.id = "call_" + std::to_string(i),
                                              .name = "read_file",
                                              .arguments = R"({"path":"src/module_)" + std::to_string(i) + R"(.cc"})"}}});
    } else {
      req.messages.push_back({.role = "tool",
                              .content = std::string(400, 'x') + "\nint f(int a) { return a * 2; }\n",
                              .name = "read_file",
                              .tool_call_id = "call_" + std::to_string(i - 1)});
    }
  }
  for (const char* name : {"read_file", "write_file", "grep", "find", "run_tests"}) {
    req.tools.push_back({.name = name,
                         .description = "A workspace tool",
                         .parameters = R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"});
  }
  req.temperature = 0.2f;
  req.max_tokens = 4096;
  return req;
}

std::string Reply() {
  return R"({"id":"chatcmpl-1","object":"chat.completion","model":"llama-3.3-70b-versatile","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":"The function doubles its argument.","tool_calls":[{"id":"call_x",)"
         R"("type":"function","function":{"name":"read_file","arguments":"{\"path\":\"src/a.cc\"}"}}]},)"
         R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20000,"completion_tokens":40,"total_tokens":20040}})";
}

// One Chat call: build, encode, send, receive, decode.
void BM_ChatCall(benchmark::State& state) {
  FakeHttpServer server;
  server.Reply("POST", kPath, {.body = Reply()});
  auto p = *vantry::provider::groq::New({.api_key = "k", .base_url = server.url() + "/openai/v1"});
  Request req = Conversation();
  for (auto _ : state) {
    auto r = p->Chat(base::Context::Background(), req);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ChatCall)->Unit(benchmark::kMicrosecond);

// The same bytes both ways with nothing built or decoded: the floor.
void BM_RawRoundTrip(benchmark::State& state) {
  FakeHttpServer server;
  server.Reply("POST", kPath, {.body = Reply()});
  vantry::provider::chatcompletions::Traits traits{.name = "groq", .parallel_tool_calls = true};
  auto body = vantry::provider::chatcompletions::BuildBody(traits, Conversation(), false);
  base::HttpClient client;
  auto http_req = vantry::provider::chatcompletions::NewRequest(
      traits, {&client, server.url() + kPath, {"Authorization", "Bearer k"}}, body->object);
  for (auto _ : state) {
    auto r = client.Do(base::Context::Background(), *http_req);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RawRoundTrip)->Unit(benchmark::kMicrosecond);

// Building and encoding the request alone.
void BM_BuildAndEncode(benchmark::State& state) {
  vantry::provider::chatcompletions::Traits traits{.name = "groq", .parallel_tool_calls = true};
  base::HttpClient client;
  Request req = Conversation();
  for (auto _ : state) {
    auto body = vantry::provider::chatcompletions::BuildBody(traits, req, false);
    auto http_req = vantry::provider::chatcompletions::NewRequest(
        traits, {&client, "http://127.0.0.1:1/chat/completions", {"Authorization", "Bearer k"}}, body->object);
    benchmark::DoNotOptimize(http_req);
  }
}
BENCHMARK(BM_BuildAndEncode)->Unit(benchmark::kMicrosecond);

std::vector<std::string> LongStream(int events) {
  std::vector<std::string> chunks;
  chunks.push_back(R"(data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"
                   "\n\n");
  for (int i = 0; i < events; ++i) {
    chunks.push_back(R"(data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"token )" +
                     std::to_string(i) + R"( "},"finish_reason":null}]})" "\n\n");
  }
  chunks.push_back(R"(data: {"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n");
  chunks.push_back("data: [DONE]\n\n");
  return chunks;
}

constexpr int kEvents = 5000;

void BM_StreamChunks(benchmark::State& state) {
  FakeHttpServer server;
  server.Stream("POST", kPath, {.chunks = LongStream(kEvents)});
  auto p = *vantry::provider::groq::New({.api_key = "k", .base_url = server.url() + "/openai/v1"});
  Request req{.model = "m", .messages = {{.role = "user", .content = "go"}}};
  std::int64_t chunks = 0;
  for (auto _ : state) {
    auto s = p->ChatStream(base::Context::Background(), req);
    for (;;) {
      auto c = (*s)->Next(base::Context::Background());
      if (!c.ok()) break;
      ++chunks;
    }
    (*s)->Close();
  }
  state.SetItemsProcessed(chunks);
}
BENCHMARK(BM_StreamChunks)->Unit(benchmark::kMillisecond);

void BM_StreamRawLines(benchmark::State& state) {
  FakeHttpServer server;
  server.Stream("POST", kPath, {.chunks = LongStream(kEvents)});
  base::HttpClient client;
  base::HttpRequest req{.method = "POST", .url = server.url() + kPath, .body = "{}"};
  std::int64_t events = 0;
  for (auto _ : state) {
    auto s = client.Stream(base::Context::Background(), req);
    for (;;) {
      auto line = (*s)->ReadLine(1 << 20);
      if (!line.ok() || !line->has_value()) break;
      if (!(*line)->empty()) ++events;
    }
    (*s)->Close();
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_StreamRawLines)->Unit(benchmark::kMillisecond);

}  // namespace
