#include "vantry/provider/ollama/ollama.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/golden.h"
#include "vantry/provider/common/testutil.h"

namespace vantry::provider::ollama {
namespace {

using base::testsupport::FakeHttpServer;
using testutil::Compact;
using testutil::User;
using base::testsupport::ReadGoldenFile;
using base::testsupport::StreamedReply;

std::string Fixture(const std::string& name) {
  return ReadGoldenFile("vantry/provider/ollama/testdata/" + name);
}


class OllamaTest : public ::testing::Test {
 protected:
  std::unique_ptr<Provider> NewProvider() { return New({.base_url = server_.url() + "//"}); }
  chat::Request Simple() { return {.model = "llama3.2", .messages = {User("hi")}}; }

  // The body the server received for `req`, sent by Chat against a minimal reply.
  std::string SentBody(const chat::Request& req, std::vector<chat::Warning>* warnings = nullptr) {
    server_.Reply("POST", "/api/chat", {.body = R"({"message":{"content":"ok"},"done":true})"});
    base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, req);
    if (!resp.ok()) return "error: " + resp.error().message();
    if (warnings != nullptr) *warnings = resp->warnings;
    return server_.Requests().back().body;
  }

  FakeHttpServer server_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(OllamaTest, ChatSendsTheVendorShapeAndReadsTheReply) {
  chat::Request req{
      .model = "llama3.2",
      .messages =
          {{.role = "system", .content = "You are terse."},
           {.role = "user",
            .parts = chat::Parts{chat::TextPart{"what is in this image?"},
                                 chat::ImagePart{.data = {0x89, 'P', 'N', 'G'}, .media_type = "image/png"},
                                 chat::TextPart{" and the weather?"}}},
           {.role = "assistant",
            .parts = chat::Parts{chat::ReasoningPart{.text = "Look first."}, chat::ReasoningPart{.text = "Then call."}},
            .tool_calls = {{.id = "x", .name = "get_current_weather", .arguments = R"({"city": "Toronto"})"},
                           {.id = "y", .name = "get_time"}}},
           {.role = "tool", .content = "11 degrees celsius", .name = "get_current_weather", .tool_call_id = "x"},
           {.role = "tool", .content = "noon", .tool_call_id = "y"}},
      .max_tokens = 256,
      .temperature = 0.3F,
      .stop = {"\n\n"},
      .tools = {{.name = "get_current_weather",
                 .description = "Get the current weather for a city",
                 .parameters =
                     R"({"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]})"},
                // The vendor requires parameters on every tool.
                {.name = "get_time"}},
      .tool_choice = chat::ToolChoice{.type = "none"},
      .provider_options = {{"ollama", chat::ProviderOption(nlohmann::json::parse(R"({"reasoning_effort":"low"})"))}},
  };
  server_.Reply("POST", "/api/chat", {.body = Fixture("chat_reply.json")});
  base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  std::vector<base::testsupport::RecordedRequest> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/chat");
  EXPECT_EQ(got[0].body, Compact(Fixture("chat_request.json")));
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Accept"), "application/x-ndjson, application/json");
  EXPECT_EQ(got[0].Header("Authorization"), "");

  EXPECT_EQ(resp->model, "llama3.2");
  EXPECT_EQ(resp->role, "assistant");
  EXPECT_EQ(resp->content, "");
  ASSERT_TRUE(resp->parts.has_value());
  ASSERT_EQ(resp->parts->size(), 1u);
  EXPECT_EQ(std::get<chat::ReasoningPart>((*resp->parts)[0]).text, "The user wants the weather.");
  ASSERT_EQ(resp->tool_calls.size(), 2u);
  EXPECT_EQ(resp->tool_calls[0].id, "call_0");
  EXPECT_EQ(resp->tool_calls[0].name, "get_current_weather");
  EXPECT_EQ(resp->tool_calls[0].arguments, R"({"city": "Toronto"})");
  EXPECT_EQ(resp->tool_calls[1].id, "call_1");
  EXPECT_EQ(resp->tool_calls[1].arguments, "{}");
  EXPECT_EQ(resp->finish_reason, "tool_calls");
  EXPECT_EQ(resp->usage.prompt_tokens, 26);
  EXPECT_EQ(resp->usage.completion_tokens, 282);
  EXPECT_EQ(resp->usage.total_tokens, 308);
}

TEST_F(OllamaTest, RequestEdges) {
  struct Case {
    const char* name;
    chat::Request req;
    const char* want;
  };
  const Case cases[] = {
      {"no messages", {.model = " "}, R"({"model":" ","messages":[],"stream":false})"},
      {"dropped parts",
       {.model = "m",
        .messages = {{.role = "user",
                      .parts = chat::Parts{chat::ImagePart{.url = "u"}, chat::FilePart{.data = {1}},
                                           chat::ReasoningPart{.text = "r"}, chat::TextPart{""}}},
                     {.role = "x", .content = "c", .tool_calls = {{.name = "f"}}}}},
       R"({"model":"m","messages":[{"role":"user","content":""},{"role":"x","content":"c"}],"stream":false})"},
      {"effort none", {.model = "m", .provider_options = {{"ollama", chat::ProviderOption(nlohmann::json::parse(R"({"reasoning_effort":"none"})"))}}},
       R"({"model":"m","messages":[],"stream":false})"},
      {"effort None", {.model = "m", .provider_options = {{"ollama", chat::ProviderOption(nlohmann::json::parse(R"({"reasoning_effort":"None"})"))}}},
       R"({"model":"m","messages":[],"stream":false,"think":true})"},
      {"unreadable options", {.model = "m", .provider_options = {{"ollama", chat::ProviderOption(nlohmann::json("low"))}}},
       R"({"model":"m","messages":[],"stream":false})"},
      {"negative max", {.model = "m", .max_tokens = -1}, R"({"model":"m","messages":[],"stream":false})"},
      {"top_p", {.model = "m", .top_p = 0.5F}, R"({"model":"m","messages":[],"stream":false,"options":{"top_p":0.5}})"},
      {"bad arguments",
       {.model = "m", .messages = {{.role = "assistant", .tool_calls = {{.name = "f", .arguments = "nope"}}}}},
       "error: ollama: marshal request: json: error calling MarshalJSON for type json.RawMessage: "
       "invalid character 'o' in literal null (expecting 'u')"},
      {"nan", {.model = "m", .temperature = std::numeric_limits<float>::quiet_NaN()},
       "error: ollama: marshal request: json: unsupported value: NaN"},
      {"no model", {.messages = {User("u")}}, "error: ollama: model is required: chat: invalid request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<chat::Warning> warnings;
    EXPECT_EQ(SentBody(c.req, &warnings), c.want);
    if (std::string_view(c.name) == "dropped parts") {
      ASSERT_EQ(warnings.size(), 2u);
      EXPECT_EQ(warnings[0].message, "ollama: ImagePart with URL is not supported; pass image bytes via Data");
      EXPECT_EQ(warnings[1].message, "ollama: FilePart is not supported on input");
    }
  }
}

TEST_F(OllamaTest, Replies) {
  server_.Reply("POST", "/api/chat",
                {.body = R"({"model":"m2","message":{"role":"assistant","content":"hi","thinking":"t"},"done_reason":""})"
                         "\ntrailing garbage"});
  base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, Simple());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->finish_reason, "stop");
  ASSERT_EQ(resp->parts->size(), 2u);
  EXPECT_EQ(std::get<chat::ReasoningPart>((*resp->parts)[0]).text, "t");
  EXPECT_EQ(std::get<chat::TextPart>((*resp->parts)[1]).text, "hi");

  server_.Reply("POST", "/api/chat", {.body = R"({"message":{"content":"x"},"done_reason":"length"})"});
  EXPECT_EQ(NewProvider()->Chat(ctx_, Simple())->finish_reason, "length");

  server_.Reply("POST", "/api/chat", {.body = "not json"});
  EXPECT_TRUE(NewProvider()->Chat(ctx_, Simple()).error().message().starts_with("ollama: decode response: "));

  // Counts from the server are untrusted: their total saturates, in a reply
  // and in the last line of a stream.
  const std::string huge = R"({"message":{"content":"x"},"done":true,"prompt_eval_count":9223372036854775800,)"
                           R"("eval_count":100})";
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  server_.Reply("POST", "/api/chat", {.body = huge});
  resp = NewProvider()->Chat(ctx_, Simple());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->usage.total_tokens, kMax);
  server_.Stream("POST", "/api/chat", {.chunks = {huge + "\n"}});
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok());
  base::Result<chat::Chunk> last = (*s)->Next(ctx_);
  ASSERT_TRUE(last.ok()) << last.error().message();
  ASSERT_TRUE(last->usage.has_value());
  EXPECT_EQ(last->usage->total_tokens, kMax);
  (*s)->Close();
}

TEST_F(OllamaTest, StatusesAndTransport) {
  struct Case {
    int status;
    const base::Sentinel* want;
  };
  for (const Case& c : {Case{400, &chat::ErrProviderUnavailable}, Case{401, &chat::ErrAuthFailed},
                        Case{403, &chat::ErrAuthFailed}, Case{404, &chat::ErrProviderUnavailable},
                        Case{429, &chat::ErrRateLimited}, Case{500, &chat::ErrProviderUnavailable}}) {
    SCOPED_TRACE(c.status);
    server_.Reply("POST", "/api/chat", {.status = c.status, .body = R"({"error":"model \"x\" not found"})"});
    base::Error err = NewProvider()->Chat(ctx_, Simple()).error();
    EXPECT_TRUE(base::Is(err, *c.want)) << err.message();
  }
  server_.Reply("POST", "/api/chat", {.status = 400, .body = std::string(5000, 'x')});
  base::Error err = NewProvider()->Chat(ctx_, Simple()).error();
  EXPECT_EQ(err.message(), "ollama: http 400: " + std::string(300, 'x') +
                               "\u2026 (truncated): chat: provider unavailable");

  server_.Redirect("POST", "/api/chat", 301, "/other");
  EXPECT_TRUE(base::Is(NewProvider()->Chat(ctx_, Simple()).error(), chat::ErrProviderUnavailable));

  server_.Stream("POST", "/api/chat",
                 {.chunks = {R"({"message":{"content":"cut)"}, .end = StreamedReply::End::kAbort,
                  .content_length = 100});
  err = NewProvider()->Chat(ctx_, Simple()).error();
  EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF)) << err.message();

  server_.Stream("POST", "/api/chat", {.chunks = {R"({"message":)", "{}}"}, .hold_before = 1});
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(200));
  err = NewProvider()->Chat(short_ctx, Simple()).error();
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.message();
  server_.Release();

  // Nothing listens here any more.
  std::string url;
  {
    FakeHttpServer gone;
    url = gone.url();
  }
  err = New({.base_url = url})->Chat(ctx_, Simple()).error();
  EXPECT_TRUE(err.message().starts_with("ollama: http call: ")) << err.message();
}

TEST_F(OllamaTest, Stream) {
  server_.Stream("POST", "/api/chat", {.chunks = {Fixture("stream.ndjson")}});
  chat::Request req = Simple();
  req.messages[0].parts = chat::Parts{chat::FilePart{.url = "f"}};
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, req);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(base::json::Parse(server_.Requests()[0].body)->root().Find("stream")->raw(), "true");
  std::vector<chat::Chunk> chunks;
  for (;;) {
    base::Result<chat::Chunk> c = (*s)->Next(ctx_);
    if (!c.ok()) {
      EXPECT_TRUE(base::Is(c.error(), chat::ErrEOF)) << c.error().message();
      break;
    }
    chunks.push_back(*c);
  }
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].reasoning_delta, "Hmm.");
  EXPECT_EQ(chunks[0].warnings.size(), 1u);
  EXPECT_EQ(chunks[1].delta, "The");
  EXPECT_TRUE(chunks[1].warnings.empty());
  EXPECT_EQ(chunks[2].tool_call_deltas[0].index, 0);
  EXPECT_EQ(chunks[2].tool_call_deltas[0].id, "call_0");
  EXPECT_EQ(chunks[2].tool_call_deltas[0].args_delta, R"({"city":"Paris"})");
  EXPECT_EQ(chunks[3].tool_call_deltas[0].index, 1);
  EXPECT_EQ(chunks[3].tool_call_deltas[0].id, "call_1");
  EXPECT_EQ(chunks[3].tool_call_deltas[0].args_delta, "{}");
  EXPECT_TRUE(chunks[4].done);
  EXPECT_EQ(chunks[4].finish_reason, "tool_calls");
  EXPECT_EQ(chunks[4].usage->total_tokens, 316);
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(base::Is((*s)->Next(ctx_).error(), chat::ErrEOF));
}

TEST_F(OllamaTest, StreamEndsAndFails) {
  // The body ends before the "done" line: the end, with no Done chunk.
  server_.Stream("POST", "/api/chat", {.chunks = {"{\"message\":{\"content\":\"a\"}}\n", "not json\n",
                                                  "{\"message\":{\"content\":\"b\"}}"}});
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Next(ctx_)->delta, "a");
  EXPECT_TRUE((*s)->Next(ctx_).error().message().starts_with("ollama: decode stream chunk: "));
  EXPECT_EQ((*s)->Next(ctx_)->delta, "b");
  EXPECT_TRUE(base::Is((*s)->Next(ctx_).error(), chat::ErrEOF));

  // A failure after the reply began comes as a line of its own, the status
  // already sent: it fails the stream, never a clean (cut) end.
  server_.Stream("POST", "/api/chat", {.chunks = {"{\"message\":{\"content\":\"a\"},\"done\":false}\n",
                                                  "{\"error\":\"an error was encountered while running the model\"}\n",
                                                  "{\"message\":{\"content\":\"b\"},\"done\":true}\n"}});
  s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Next(ctx_)->delta, "a");
  base::Error failed = (*s)->Next(ctx_).error();
  EXPECT_TRUE(base::Is(failed, chat::ErrProviderUnavailable));
  EXPECT_EQ(failed.message(),
            "ollama: stream error: an error was encountered while running the model: chat: provider unavailable");
  EXPECT_TRUE(base::Is((*s)->Next(ctx_).error(), chat::ErrEOF));

  server_.Reply("POST", "/api/chat", {.status = 429, .body = "busy"});
  EXPECT_TRUE(base::Is(NewProvider()->ChatStream(ctx_, Simple()).error(), chat::ErrRateLimited));
  EXPECT_TRUE(base::Is(NewProvider()->ChatStream(ctx_, {}).error(), chat::ErrInvalidRequest));
}

TEST_F(OllamaTest, StreamLinesGrowToOneMebibyte) {
  // A line far beyond the first 64 KiB buffer is read whole; one past 1 MiB fails.
  std::string big(1048575 - 30, 'x');
  std::string fits = R"({"message":{"content":")" + big + R"("}})";
  std::string too_long = R"({"message":{"content":")" + std::string(1048576, 'y') + R"("}})";
  server_.Stream("POST", "/api/chat", {.chunks = {fits + "\n", too_long + "\n"}});
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok());
  base::Result<chat::Chunk> c = (*s)->Next(ctx_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->delta.size(), big.size());
  c = (*s)->Next(ctx_);
  EXPECT_TRUE(base::Is(c.error(), base::ErrLineTooLong)) << c.error().message();
  EXPECT_TRUE(c.error().message().starts_with("ollama: stream read: "));
}

}  // namespace
}  // namespace vantry::provider::ollama
