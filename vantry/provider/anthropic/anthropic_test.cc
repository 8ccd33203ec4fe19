#include "vantry/provider/anthropic/anthropic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/golden.h"
#include "vantry/provider/common/testutil.h"
#include "vantry/provider/anthropic/anthropic_internal.h"

namespace vantry::provider::anthropic {
namespace {

using base::testsupport::FakeHttpServer;
using testutil::Compact;
using testutil::User;
using base::testsupport::FakeReply;
using base::testsupport::ReadGoldenFile;
using base::testsupport::StreamedReply;

std::string Fixture(const std::string& name) {
  return ReadGoldenFile("vantry/provider/anthropic/testdata/" + name);
}

// The encoded body of a request, or the build error's text.
std::string BodyOf(const chat::Request& req, std::vector<chat::Warning>* warnings = nullptr) {
  base::Result<internal::Built> built = internal::BuildBody(req, false);
  if (!built.ok()) return "error: " + built.error().message();
  if (warnings != nullptr) *warnings = built->warnings;
  base::Result<std::string> text = internal::Encode(built->body);
  return text.ok() ? *text : "encode error: " + text.error().message();
}


chat::ProviderOptions Options(const char* json) {
  return {{"anthropic", chat::ProviderOption(nlohmann::json::parse(json))}};
}

class AnthropicTest : public ::testing::Test {
 protected:
  std::unique_ptr<Provider> NewProvider(std::string key = "sk-ant-test") {
    base::Result<std::unique_ptr<Provider>> p =
        New({.api_key = std::move(key), .base_url = server_.url() + "//"});
    EXPECT_TRUE(p.ok());
    return std::move(*p);
  }
  chat::Request Simple() { return {.model = "claude-sonnet-4-5", .messages = {User("hi")}}; }

  FakeHttpServer server_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AnthropicTest, ChatSendsTheVendorShapeAndReadsTheReply) {
  server_.Reply("POST", "/v1/messages", {.body = Fixture("chat_reply.json")});
  chat::Request req{
      .model = "claude-sonnet-4-5",
      .messages =
          {{.role = "system", .content = "You are a helpful assistant."},
           {.role = "user",
            .parts = chat::Parts{chat::TextPart{"What is in this picture, and what is the weather in Paris?"},
                                 chat::ImagePart{.data = {0xff, 0xd8, 0xff, 0xe0}, .media_type = "image/jpeg"}}},
           {.role = "assistant",
            .parts = chat::Parts{chat::ReasoningPart{.text = "The user wants the weather.",
                                                     .provider_metadata = {{"anthropic:thinking_signature",
                                                                            nlohmann::json("EqQBCgIYAhIM")}}},
                                 chat::TextPart{"Let me check."}},
            .tool_calls = {{.id = "toolu_01A09q90qw90lq917835lq9", .name = "get_weather",
                            .arguments = R"({"location": "Paris"})"}}},
           {.role = "tool", .content = "15 degrees, cloudy", .name = "get_weather",
            .tool_call_id = "toolu_01A09q90qw90lq917835lq9"}},
      .max_tokens = 1024,
      .temperature = 0.7F,
      .stop = {"\n\nHuman:"},
      .tools = {{.name = "get_weather",
                 .description = "Get the current weather in a given location",
                 .parameters = R"({"type": "object", "properties": {"location": {"type": "string"}}, "required": ["location"]})"}},
      .tool_choice = chat::ToolChoice{.type = "auto"},
  };
  base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();

  std::vector<base::testsupport::RecordedRequest> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, Compact(Fixture("chat_request.json")));
  EXPECT_EQ(got[0].Header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(got[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Authorization"), "");

  EXPECT_EQ(resp->id, "msg_01XFDUDYJgAACzvnptvVoYEL");
  EXPECT_EQ(resp->model, "claude-sonnet-4-5-20250929");
  EXPECT_EQ(resp->role, "assistant");
  EXPECT_EQ(resp->content, "ab");
  ASSERT_TRUE(resp->parts.has_value());
  ASSERT_EQ(resp->parts->size(), 3u);
  EXPECT_EQ(std::get<chat::TextPart>((*resp->parts)[0]).text, "a");
  const auto& reasoning = std::get<chat::ReasoningPart>((*resp->parts)[1]);
  EXPECT_EQ(reasoning.text, "t");
  EXPECT_EQ(*reasoning.provider_metadata.at("anthropic:thinking_signature").json(), "s");
  EXPECT_EQ(std::get<chat::TextPart>((*resp->parts)[2]).text, "b");
  ASSERT_EQ(resp->tool_calls.size(), 2u);
  EXPECT_EQ(resp->tool_calls[0].id, "toolu_01");
  EXPECT_EQ(resp->tool_calls[0].arguments, R"({"location": "Paris", "unit": "celsius"})");
  EXPECT_EQ(resp->tool_calls[1].arguments, "{}");
  EXPECT_EQ(resp->finish_reason, "tool_calls");
  EXPECT_EQ(resp->usage.prompt_tokens, 15);
  EXPECT_EQ(resp->usage.completion_tokens, 5);
  EXPECT_EQ(resp->usage.total_tokens, 20);
  EXPECT_EQ(resp->usage.cached_tokens, 2);
  EXPECT_EQ(resp->usage.cache_creation_tokens, 3);
}

TEST_F(AnthropicTest, StopReasons) {
  struct Case {
    const char* stop;
    bool tool;
    const char* want;
  };
  for (const Case& c : {Case{"end_turn", false, "stop"}, Case{"stop_sequence", false, "stop"},
                        Case{"tool_use", false, "tool_calls"}, Case{"max_tokens", true, "length"},
                        Case{"", true, "tool_calls"}, Case{"", false, ""},
                        Case{"PAUSE_TURN", false, "pause_turn"}}) {
    SCOPED_TRACE(c.stop);
    std::string content = c.tool ? R"([{"type":"tool_use","id":"t","name":"f","input":{}}])" : "[]";
    server_.Reply("POST", "/v1/messages",
                  {.body = R"({"content":)" + content + R"(,"stop_reason":")" + c.stop + R"("})"});
    base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, Simple());
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->finish_reason, c.want);
  }
}

// The vendor's counts are untrusted: the sums of prompt and total saturate.
TEST_F(AnthropicTest, UsageSumsSaturate) {
  server_.Reply("POST", "/v1/messages",
                {.body = R"({"content":[],"usage":{"input_tokens":9223372036854775000,"output_tokens":900,)"
                         R"("cache_creation_input_tokens":900,"cache_read_input_tokens":1}})"});
  base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, Simple());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->usage.prompt_tokens, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(resp->usage.total_tokens, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(resp->usage.completion_tokens, 900);
}

TEST(AnthropicBody, ThinkingAndEffort) {
  struct Case {
    const char* model;
    std::int64_t max_tokens;
    const char* options;
    const char* want;  // the thinking-related members, or the error text
  };
  const Case cases[] = {
      {"claude-sonnet-4-5", 0, R"({"reasoning_effort":"low"})",
       R"("max_tokens":4096 thinking={"budget_tokens":1024,"type":"enabled"})"},
      {"claude-sonnet-4-5", 0, R"({"reasoning_effort":"medium"})",
       R"("max_tokens":8192 thinking={"budget_tokens":4096,"type":"enabled"})"},
      {"claude-sonnet-4-5", 0, R"({"reasoning_effort":"high"})",
       R"("max_tokens":20480 thinking={"budget_tokens":16384,"type":"enabled"})"},
      {"claude-sonnet-4-5", 0, R"({"reasoning_effort":"xhigh"})",
       R"("max_tokens":36864 thinking={"budget_tokens":32768,"type":"enabled"})"},
      {"claude-sonnet-4-5", 4096, R"({"reasoning_effort":"medium"})",
       "error: anthropic: reasoning_effort \"medium\" maps to budget_tokens 4096, must be less "
       "than max_tokens (4096): chat: invalid request"},
      {"claude-sonnet-4-5", 5000, R"({"reasoning_effort":"medium"})",
       R"("max_tokens":5000 thinking={"budget_tokens":4096,"type":"enabled"})"},
      {"claude-sonnet-4-5", 0, R"({"reasoning_effort":"none","thinking_budget_tokens":2000})",
       R"("max_tokens":4096 thinking={"budget_tokens":2000,"type":"enabled"})"},
      {"claude-sonnet-4-5", 100, R"({"thinking_budget_tokens":2000})",
       "error: anthropic: thinking_budget_tokens (2000) maps to budget_tokens 2000, must be less "
       "than max_tokens (100): chat: invalid request"},
      {"claude-sonnet-4-5", 0, R"({"reasoning_effort":"none","thinking_budget_tokens":-5})",
       R"("max_tokens":4096 thinking={"type":"disabled"} temperature)"},
      {"claude-sonnet-4-5", 0, R"({"reasoning_effort":"max"})", R"("max_tokens":4096 temperature)"},
      {"claude-opus-4-7-20260101", 0, R"({"reasoning_effort":"max"})",
       R"("max_tokens":4096 effort="max" thinking={"type":"adaptive"})"},
      {"claude-sonnet-5", 0, R"({"reasoning_effort":"none"})", R"("max_tokens":4096 thinking={"type":"disabled"})"},
      {"claude-sonnet-5", 0, R"({})", R"("max_tokens":4096)"},
      {"claude-mythos-preview", 0, R"({"thinking_budget_tokens":100})",
       "error: anthropic: thinking_budget_tokens is not supported on claude-mythos-preview "
       "(adaptive-only thinking model); use reasoning_effort instead: chat: invalid request"},
      {"claude-sonnet-4-5", 0, R"({"reasoning_effort":7})", R"("max_tokens":4096 temperature)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.options);
    chat::Request req{.model = c.model, .messages = {User("hi")}, .max_tokens = c.max_tokens,
                      .temperature = 0.5F, .provider_options = Options(c.options)};
    std::vector<chat::Warning> warnings;
    std::string body = BodyOf(req, &warnings);
    if (body.starts_with("error: ")) {
      EXPECT_EQ(body, c.want);
      continue;
    }
    base::Result<base::json::Document> doc = base::json::Parse(body);
    ASSERT_TRUE(doc.ok());
    std::string got = "\"max_tokens\":" + std::string(doc->root().Find("max_tokens")->raw());
    if (const auto* oc = doc->root().Find("output_config")) {
      got += " effort=" + std::string(oc->Find("effort")->raw());
    }
    if (const auto* t = doc->root().Find("thinking")) got += " thinking=" + std::string(t->raw());
    bool has_temperature = doc->root().Find("temperature") != nullptr;
    if (has_temperature) got += " temperature";
    EXPECT_EQ(got, c.want);
    // Dropped sampling settings are reported once.
    EXPECT_EQ(warnings.size(), has_temperature ? 0u : 1u);
    if (!has_temperature) {
      EXPECT_EQ(warnings[0].message,
                "anthropic: temperature/top_p are not supported on this model/mode; both omitted");
      EXPECT_EQ(warnings[0].type, "unsupported-option");
    }
  }
}

TEST(AnthropicBody, MessagesAndSystemPrompt) {
  chat::Request req{
      .model = "m",
      .messages = {{.role = "system", .content = "A"},
                   User("u"),
                   {.role = "system", .content = ""},
                   {.role = "tool", .content = "r1", .tool_call_id = "t1"},
                   {.role = "tool", .content = "r2", .tool_call_id = "t2"},
                   {.role = "system", .parts = chat::Parts{chat::TextPart{"B"}}},
                   {.role = "assistant"},
                   {.role = "assistant", .tool_calls = {{.id = "c1", .name = "f", .arguments = "not json"},
                                                        {.id = "c2", .name = "g", .arguments = " \n"},
                                                        {.id = "c3", .name = "h", .arguments = "[1, 2]"},
                                                        {.id = "c4", .name = "k", .arguments = "a\x01\xff\"b"}}},
                   {.role = "developer", .content = "d"}},
      .stop = {"x"},
  };
  EXPECT_EQ(
      BodyOf(req),
      R"({"max_tokens":4096,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"u"}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"r2"}]},)"
      R"({"role":"assistant","content":[{"type":"text"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{"_content":"not json"}},)"
      R"({"type":"tool_use","id":"c2","name":"g","input":{}},)"
      R"({"type":"tool_use","id":"c3","name":"h","input":[1,2]},)"
      R"({"type":"tool_use","id":"c4","name":"k","input":{"_content":"a\u0001\ufffd\"b"}}]},)"
      R"({"role":"user","content":[{"type":"text","text":"d"}]}],)"
      R"("model":"m","stop_sequences":["x"],)"
      R"("system":[{"cache_control":{"type":"ephemeral"},"text":"A\nB","type":"text"}]})");

  req.provider_options = Options(R"({"disable_system_cache":true})");
  req.messages.resize(2);
  EXPECT_EQ(BodyOf(req),
            R"({"max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":"u"}]}],)"
            R"("model":"m","stop_sequences":["x"],"system":"A"})");
}

TEST(AnthropicBody, PartsThatCannotBeSentBecomeWarnings) {
  chat::Request req{
      .model = "m",
      .messages = {{.role = "user",
                    .parts = chat::Parts{chat::ImagePart{.url = "https://x/y.png"}, chat::ImagePart{},
                                         chat::FilePart{.data = {1}}, chat::ReasoningPart{.text = "r"},
                                         chat::TextPart{""}}},
                   {.role = "user", .parts = chat::Parts{chat::ImagePart{.data = {1, 2, 3}}}},
                   {.role = "assistant",
                    .parts = chat::Parts{chat::ImagePart{.data = {1}}, chat::Part{}, chat::ReasoningPart{}}}},
  };
  std::vector<chat::Warning> warnings;
  EXPECT_EQ(BodyOf(req, &warnings),
            R"({"max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text"}]},)"
            R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AQID"}}]},)"
            R"({"role":"assistant","content":[{"type":"thinking"}]}],"model":"m"})");
  std::vector<std::string> texts;
  for (const chat::Warning& w : warnings) {
    EXPECT_EQ(w.type, "unsupported-content");
    texts.push_back(w.message);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "anthropic: URL-based images not supported; use Data (inline base64)",
                       "anthropic: FilePart not supported",
                       "anthropic: ReasoningPart on user message dropped",
                       "anthropic: chat.ImagePart on assistant message dropped",
                       "anthropic: <nil> on assistant message dropped"}));
}

TEST(AnthropicBody, ToolsAndToolChoice) {
  std::vector<chat::Tool> tools = {{.name = "a", .description = "first"}, {.name = "b"}};
  struct Case {
    std::optional<chat::ToolChoice> choice;
    bool with_tools;
    const char* want_tail;  // what follows "model":"m"
    std::size_t warnings;
  };
  const std::string tools_json =
      R"("tools":[{"name":"a","description":"first","input_schema":{"type":"object","properties":{}}},)"
      R"({"name":"b","input_schema":{"type":"object","properties":{}}}]})";
  const Case cases[] = {
      {std::nullopt, true, "", 0},
      {chat::ToolChoice{.type = "auto"}, true, R"("tool_choice":{"type":"auto"},)", 0},
      {chat::ToolChoice{.type = "required"}, true, R"("tool_choice":{"type":"any"},)", 0},
      {chat::ToolChoice{.type = "tool", .name = "b"}, true, R"("tool_choice":{"name":"b","type":"tool"},)", 0},
      {chat::ToolChoice{.type = "none"}, true, "}", 1},
      {chat::ToolChoice{.type = "auto"}, false, "}", 0},
      {chat::ToolChoice{.type = "tool"}, true,
       "error: anthropic: tool_choice type=tool requires Name: chat: invalid request", 0},
      {chat::ToolChoice{.type = "any"}, false,
       "error: anthropic: unknown tool_choice type \"any\": chat: invalid request", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_tail);
    chat::Request req{.model = "m", .messages = {User("u")}, .tool_choice = c.choice};
    if (c.with_tools) req.tools = tools;
    std::vector<chat::Warning> warnings;
    std::string body = BodyOf(req, &warnings);
    std::string want = c.want_tail;
    if (!want.starts_with("error: ")) {
      want = R"({"max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":"u"}]}],"model":"m")" +
             (want == "}" ? want : "," + want + tools_json);
    }
    EXPECT_EQ(body, want);
    EXPECT_EQ(warnings.size(), c.warnings);
  }
}

TEST(AnthropicBody, RequestErrorsComeInOrder) {
  EXPECT_EQ(BodyOf({.messages = {User("u")}}), "error: anthropic: model is required: chat: invalid request");
  EXPECT_EQ(BodyOf({.model = "m"}),
            "error: anthropic: at least one message is required: chat: invalid request");
  EXPECT_EQ(BodyOf({.model = "m",
                    .messages = {{.role = "tool", .content = "x"}},
                    .tool_choice = chat::ToolChoice{.type = "bogus"}}),
            "error: anthropic: tool message missing ToolCallID: chat: invalid request");
  base::Result<internal::Built> built = internal::BuildBody({.model = "m"}, false);
  EXPECT_TRUE(base::Is(built.error(), chat::ErrInvalidRequest));
}

TEST_F(AnthropicTest, StatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    const base::Sentinel* want;
    const char* text;
  };
  const Case cases[] = {
      {400, Fixture("error_prompt_too_long.json"), &chat::ErrContextLength, nullptr},
      {400, "INPUT IS TOO LONG", &chat::ErrContextLength, nullptr},
      {400, Fixture("error_invalid_request.json"), &chat::ErrInvalidRequest, nullptr},
      {401, "{}", &chat::ErrAuthFailed, "anthropic: status 401: {}: chat: authentication failed"},
      {403, "", &chat::ErrAuthFailed, "anthropic: status 403: : chat: authentication failed"},
      {404, "", &chat::ErrProviderUnavailable, nullptr},
      {429, "{}", &chat::ErrRateLimited, nullptr},
      {500, "  <!DOCTYPE html><p>oops</p>\n", &chat::ErrProviderUnavailable,
       "anthropic: status 500: (html error page, 26 bytes): chat: provider unavailable"},
      {529, Fixture("error_overloaded.json"), &chat::ErrProviderUnavailable, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Reply("POST", "/v1/messages", {.status = c.status, .body = c.body});
    base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, Simple());
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::Is(resp.error(), *c.want)) << resp.error().message();
    if (c.text != nullptr) {
      EXPECT_EQ(resp.error().message(), c.text);
    }
  }
}

TEST_F(AnthropicTest, TransportFailures) {
  // A redirect is not followed: the 3xx is a failed status.
  server_.Redirect("POST", "/v1/messages", 307, "/elsewhere");
  base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, Simple());
  EXPECT_TRUE(base::Is(resp.error(), chat::ErrProviderUnavailable)) << resp.error().message();
  EXPECT_EQ(server_.Requests().size(), 1u);

  // A key that would split the header is refused before anything is sent.
  resp = NewProvider("sk\r\nX-Injected: 1")->Chat(ctx_, Simple());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrInvalidHeader)) << resp.error().message();
  EXPECT_TRUE(resp.error().message().starts_with("anthropic: http do: ")) << resp.error().message();
  EXPECT_EQ(server_.Requests().size(), 1u);

  // A body cut in the middle.
  server_.Stream("POST", "/v1/messages",
                 {.chunks = {R"({"id":"msg_1","content":[{"type":"text","te)"},
                  .end = StreamedReply::End::kAbort,
                  .content_length = 400});
  resp = NewProvider()->Chat(ctx_, Simple());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrUnexpectedEOF)) << resp.error().message();
  EXPECT_TRUE(resp.error().message().starts_with("anthropic: decode response: "));

  // A slow body against a short deadline.
  server_.Stream("POST", "/v1/messages",
                 {.chunks = {R"({"id":"msg_1",)", R"("content":[]})"}, .hold_before = 1});
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(200));
  resp = NewProvider()->Chat(short_ctx, Simple());
  cancel();
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded)) << resp.error().message();
  server_.Release();

  EXPECT_TRUE(base::Is(New({}).error(), chat::ErrInvalidRequest));
  EXPECT_EQ(New({}).error().message(), "anthropic: APIKey is required: chat: invalid request");
}

// Every chunk of a stream until its end.
struct Drained {
  std::vector<chat::Chunk> chunks;
  base::Error err;  // the first error other than the end
};

Drained Drain(chat::Stream& s, const base::Context& ctx) {
  Drained out;
  for (int i = 0; i < 100; ++i) {
    base::Result<chat::Chunk> c = s.Next(ctx);
    if (!c.ok()) {
      if (!base::Is(c.error(), chat::ErrEOF)) out.err = c.error();
      break;
    }
    out.chunks.push_back(*c);
  }
  return out;
}

TEST_F(AnthropicTest, StreamOfText) {
  server_.Stream("POST", "/v1/messages", {.chunks = {Fixture("stream_text.sse")}});
  chat::Request req = Simple();
  req.messages[0].parts = chat::Parts{chat::FilePart{.url = "u"}, chat::TextPart{"hi"}};
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, req);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(base::json::Parse(server_.Requests()[0].body)->root().Find("stream")->raw(), "true");
  Drained d = Drain(**s, ctx_);
  ASSERT_FALSE(d.err) << d.err.message();
  ASSERT_EQ(d.chunks.size(), 3u);
  EXPECT_EQ(d.chunks[0].delta, "Hello");
  EXPECT_EQ(d.chunks[0].warnings.size(), 1u);  // the builder's warning rides on the first chunk
  EXPECT_EQ(d.chunks[1].delta, "!");          // joined from two data lines
  EXPECT_TRUE(d.chunks[1].warnings.empty());
  const chat::Chunk& last = d.chunks[2];
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.finish_reason, "stop");
  ASSERT_TRUE(last.usage.has_value());
  EXPECT_EQ(last.usage->prompt_tokens, 20);
  EXPECT_EQ(last.usage->completion_tokens, 7);
  EXPECT_EQ(last.usage->total_tokens, 27);
  EXPECT_TRUE(base::Is((*s)->Next(ctx_).error(), chat::ErrEOF));
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(base::Is((*s)->Next(ctx_).error(), chat::ErrEOF));
}

TEST_F(AnthropicTest, StreamOfToolCall) {
  server_.Stream("POST", "/v1/messages", {.chunks = {Fixture("stream_tool.sse")}});
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok()) << s.error().message();
  Drained d = Drain(**s, ctx_);
  ASSERT_FALSE(d.err) << d.err.message();
  ASSERT_EQ(d.chunks.size(), 4u);
  EXPECT_EQ(d.chunks[0].reasoning_delta, "Need the weather.");
  for (int i : {1, 2}) {
    ASSERT_EQ(d.chunks[i].tool_call_deltas.size(), 1u);
    EXPECT_EQ(d.chunks[i].tool_call_deltas[0].index, 1);
    EXPECT_EQ(d.chunks[i].tool_call_deltas[0].id, "toolu_01T1x1fJ34qAmk2tNTrN7Up6");
    EXPECT_EQ(d.chunks[i].tool_call_deltas[0].name, "get_weather");
  }
  EXPECT_EQ(d.chunks[1].tool_call_deltas[0].args_delta + d.chunks[2].tool_call_deltas[0].args_delta,
            R"({"location": "Paris"})");
  EXPECT_EQ(d.chunks[3].finish_reason, "tool_calls");
  EXPECT_EQ(d.chunks[3].usage->cached_tokens, 5);
  EXPECT_EQ(d.chunks[3].usage->prompt_tokens, 477);
}

TEST_F(AnthropicTest, StreamEndsWithoutMessageStop) {
  server_.Stream("POST", "/v1/messages",
                 {.chunks = {"data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}\n\n",
                             "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
                             "\"usage\":{\"output_tokens\":2}}"}});
  chat::Request req = Simple();
  req.messages[0].parts = chat::Parts{chat::FilePart{.url = "u"}};
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, req);
  ASSERT_TRUE(s.ok());
  Drained d = Drain(**s, ctx_);
  ASSERT_FALSE(d.err);
  ASSERT_EQ(d.chunks.size(), 1u);
  EXPECT_TRUE(d.chunks[0].done);
  EXPECT_EQ(d.chunks[0].finish_reason, "");
  EXPECT_EQ(d.chunks[0].usage->total_tokens, 5);
  EXPECT_EQ(d.chunks[0].warnings.size(), 1u);
}

TEST_F(AnthropicTest, StreamErrorEventIsAFailure) {
  server_.Stream("POST", "/v1/messages", {.chunks = {Fixture("stream_error.sse")}});
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok());
  Drained d = Drain(**s, ctx_);
  ASSERT_EQ(d.chunks.size(), 1u);
  EXPECT_FALSE(d.chunks[0].done);
  EXPECT_EQ(d.err.message(),
            "anthropic: stream error: overloaded_error: Overloaded: chat: provider unavailable");
  EXPECT_TRUE(base::Is(d.err, chat::ErrProviderUnavailable));
  EXPECT_TRUE(base::Is((*s)->Next(ctx_).error(), chat::ErrEOF));

  server_.Stream("POST", "/v1/messages",
                 {.chunks = {"data: {\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\","
                             "\"message\":\"slow down\"}}\n\n"}});
  s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok());
  base::Result<chat::Chunk> c = (*s)->Next(ctx_);
  EXPECT_TRUE(base::Is(c.error(), chat::ErrRateLimited)) << c.error().message();
}

TEST_F(AnthropicTest, StreamFailures) {
  server_.Reply("POST", "/v1/messages", {.status = 429, .body = "{}"});
  EXPECT_TRUE(base::Is(NewProvider()->ChatStream(ctx_, Simple()).error(), chat::ErrRateLimited));

  // A bad event fails that call only; the next call reads on.
  server_.Stream("POST", "/v1/messages",
                 {.chunks = {"data: {oops\n\n",
                             "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
                             "\"text_delta\",\"text\":\"x\"}}\n\n"}});
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok());
  base::Result<chat::Chunk> c = (*s)->Next(ctx_);
  EXPECT_TRUE(c.error().message().starts_with("anthropic: stream read: anthropic: decode SSE event: "))
      << c.error().message();
  c = (*s)->Next(ctx_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->delta, "x");

  // A body cut mid-stream, and an ended context.
  server_.Stream("POST", "/v1/messages",
                 {.chunks = {"data: {\"type\":\"ping\"}\n\n"}, .end = StreamedReply::End::kAbort});
  s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok());
  c = (*s)->Next(ctx_);
  EXPECT_TRUE(base::Is(c.error(), base::ErrUnexpectedEOF)) << c.error().message();
  auto [done_ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(base::Is((*s)->Next(done_ctx).error(), base::ErrCanceled));
}

}  // namespace
}  // namespace vantry::provider::anthropic
