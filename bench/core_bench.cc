// One generation step over a long conversation, and the JSON round trip of
// that conversation: the per-step overhead of the model library around a
// model call.
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "vantry/core/generate.h"

namespace {

using namespace vantry;

// Answers every call at once with one tool call.
class InstantProvider : public chat::Provider {
 public:
  base::Result<chat::Response> Chat(const base::Context&, const chat::Request& req) override {
    benchmark::DoNotOptimize(req.messages.size());
    return chat::Response{.content = "",
                          .tool_calls = {{.id = "call_1", .name = "tool_3", .arguments = R"({"path":"a.go"})"}},
                          .finish_reason = "tool_calls",
                          .usage = {.prompt_tokens = 5000, .completion_tokens = 20, .total_tokens = 5020}};
  }
  base::Result<std::unique_ptr<chat::Stream>> ChatStream(const base::Context&, const chat::Request&) override {
    return chat::ErrProviderUnavailable;
  }
  std::string Name() const override { return "instant"; }
};

// 200 messages: a system prompt, then user / assistant-with-call / tool turns
// with a few hundred bytes of text each.
std::vector<chat::Message> Conversation() {
  std::vector<chat::Message> out;
  out.push_back({.role = chat::RoleSystem, .content = std::string(2000, 's')});
  for (int i = 0; out.size() < 200; ++i) {
    std::string id = "call_" + std::to_string(i);
    out.push_back({.role = chat::RoleAssistant,
                   .content = "Reading the file \"main.go\" next.\n",
                   .tool_calls = {{.id = id, .name = "read_file", .arguments = R"({"path":"cmd/main.go","limit":200})"}},
                   .provider_options = {{"openai", nlohmann::json{{"response_id", "resp_" + std::to_string(i)}}}}});
    out.push_back({.role = chat::RoleTool,
                   .content = std::string(400, 'x') + "\n\tline <b> & \"quoted\"\n",
                   .name = "read_file",
                   .tool_call_id = id});
  }
  return out;
}

core::ToolSet Tools() {
  core::ToolSet tools;
  for (int i = 0; i < 12; ++i) {
    std::string name = "tool_" + std::to_string(i);
    tools[name] = core::NewTool(name, "Does thing " + name,
                                R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})",
                                [](const base::Context&, const std::string& in) { return base::Result<std::string>(in); });
  }
  return tools;
}

void BM_GenerateTextStep(benchmark::State& state) {
  InstantProvider provider;
  core::GenerateOptions opts{.model = "m", .messages = Conversation(), .tools = Tools(), .max_steps = 1};
  for (auto _ : state) {
    auto got = core::GenerateText(base::Context::Background(), &provider, opts);
    if (!got.ok()) state.SkipWithError("generation failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_GenerateTextStep);

void BM_ConversationJSONRoundTrip(benchmark::State& state) {
  std::vector<chat::Message> conv = Conversation();
  std::size_t bytes = 0;
  for (auto _ : state) {
    base::Result<std::string> text = base::json::Marshal(conv);
    if (!text.ok()) state.SkipWithError("marshal failed");
    bytes = text->size();
    std::vector<chat::Message> back;
    if (base::json::Unmarshal(std::move(*text), back)) state.SkipWithError("unmarshal failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ConversationJSONRoundTrip);

}  // namespace
