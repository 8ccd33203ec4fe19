// Encoding and decoding of a conversation-sized document: 200 messages of
// about 1.5 KB each (some non-ASCII text, a few tool calls), ~300 KB in all.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace {

namespace json = base::json;

struct ToolCall {
  std::string id;
  std::string name;
  json::RawMessage arguments;
};

struct Message {
  std::string role;
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
};

void ToJSON(json::Writer& w, const ToolCall& c) {
  w.BeginObject();
  w.Member("id", c.id);
  w.Member("name", c.name);
  w.Member("arguments", c.arguments);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, ToolCall& c) {
  return json::DecodeObject(v, "chat.ToolCall", {{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
}

void ToJSON(json::Writer& w, const Message& m) {
  w.BeginObject();
  w.Member("role", m.role);
  w.MemberOmitEmpty("content", m.content);
  w.MemberOmitEmpty("tool_calls", m.tool_calls);
  w.MemberOmitEmpty("tool_call_id", m.tool_call_id);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Message& m) {
  return json::DecodeObject(v, "chat.Message",
                            {{"role", m.role},
                             {"content", m.content},
                             {"tool_calls", m.tool_calls},
                             {"tool_call_id", m.tool_call_id}});
}

std::vector<Message> Conversation() {
  const std::string para =
      "The build failed in <pkg/worker> because the test \"TestRetry\" expected 3 attempts & saw 2. "
      "Prüfung der Ausgabe — naïve façade, 日本語のテキスト, emoji 🙂.\n\tNext step: read the log.\n";
  std::vector<Message> msgs;
  for (int i = 0; i < 200; ++i) {
    Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    while (m.content.size() < 1500) m.content += para;
    if (i % 10 == 1) {
      m.tool_calls.push_back({"call_" + std::to_string(i), "read",
                              {R"({"path":"internal/worker/retry.go","offset":120,"limit":80})"}});
    }
    if (i % 10 == 2) m.tool_call_id = "call_" + std::to_string(i - 1);
    msgs.push_back(std::move(m));
  }
  return msgs;
}

void BM_Encode(benchmark::State& state) {
  std::vector<Message> msgs = Conversation();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::Marshal(msgs);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  std::string text = *json::Marshal(Conversation());
  for (auto _ : state) {
    std::vector<Message> msgs;
    base::Error err = json::Unmarshal(text, msgs);
    if (err || msgs.size() != 200) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(msgs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode);

void BM_Canonical(benchmark::State& state) {
  std::string text = *json::Marshal(Conversation());
  for (auto _ : state) {
    auto out = json::CanonicalJSON(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Canonical);

}  // namespace
