// The OpenAI adapter's core and its chat-completions wire API against a
// loopback server.
#include "vantry/provider/openai/openai.h"

#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/testutil.h"
#include "vantry/provider/openai/openai_internal.h"

namespace vantry::provider::openai {
namespace {

using base::testsupport::FakeHttpServer;
using base::testsupport::FakeReply;

// The prefix is wrapped in std::string at each use, because two character arrays cannot be joined
// with +.
constexpr char kData[] = "vantry/provider/openai/testdata/";

// Builds the smallest request that still drives the choice of wire API: model, effort and tools
// are the three inputs. An empty effort leaves the "openai" option out altogether rather than
// sending an empty string.
chat::Request WithEffort(std::string model, std::string effort, bool tools) {
  chat::Request req{.model = std::move(model), .messages = {{.role = "user", .content = "q"}}};
  if (tools) req.tools = {{.name = "t"}};
  if (!effort.empty()) req.provider_options["openai"] = nlohmann::json{{"reasoning_effort", effort}};
  return req;
}

TEST(OpenAITest, New) {
  // A base of blanks is trimmed to nothing and so means the vendor's host, which demands a key.
  // The error text puts the sentinel's own words last, while base::Is matches the sentinel itself.
  base::Result<std::unique_ptr<Provider>> p = New({.base_url = "  "});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "openai: APIKey is required for api.openai.com: chat: invalid request");
  EXPECT_TRUE(base::Is(p.error(), chat::ErrInvalidRequest));
  // Spelling out the vendor's host does not get round the need for a key.
  EXPECT_FALSE(New({.base_url = "https://api.openai.com/"}).ok());

  struct Case {
    std::string base;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", "https://api.openai.com/v1"},
      {" http://localhost:8000 ", "http://localhost:8000/v1"},
      {"http://localhost:8000/", "http://localhost:8000/v1"},
      {"http://h/v1/", "http://h/v1"},
      {"http://h/openai", "http://h/openai"},
      {"https://api.openai.com/v1", "https://api.openai.com/v1"},
      {"http://h:port//", "http://h:port"},  // not a URL: kept, less its slashes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // An empty base falls back to the vendor's host, which refuses a missing key, so that row
    // passes one.
    p = New({.api_key = c.base.empty() ? "k" : "", .base_url = c.base});
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ((*p)->base_url(), c.want);
    EXPECT_EQ((*p)->Name(), "openai");
  }
}

TEST(OpenAITest, SelectsTheWireAPI) {
  struct Case {
    chat::Request req;
    bool responses;
  };
  // With tools present, a model that reasons by default goes to responses unless the effort is
  // exactly "none". Names are trimmed and matched without regard to case, and a suffix such as
  // "-Mini" is accepted, but "gpt-5.50" is not taken for "gpt-5.5". The effort is case-sensitive:
  // "None" counts as a real effort and sends even gpt-4.1 to responses.
  std::vector<Case> cases = {
      {WithEffort("GPT-5.5-Mini", "", true), true},
      {WithEffort(" gpt-5.6 ", "", true), true},
      {WithEffort("gpt-5.50", "", true), false},
      {WithEffort("gpt-5.5", "", false), false},
      {WithEffort("gpt-4.1", "low", true), true},
      {WithEffort("gpt-5.5", "none", true), false},
      {WithEffort("gpt-4.1", "None", true), true},
      {WithEffort("   ", "", true), false},
  };
  cases.push_back({WithEffort("gpt-4.1", "", true), false});
  // The number 5 cannot be read as a text, so the effort counts as unset and gpt-4.1 stays on chat
  // completions instead of failing.
  cases.back().req.provider_options["openai"] = nlohmann::json{{"reasoning_effort", 5}};  // unreadable: empty
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Wire APIs are compared by address, which works because responsesAPI() returns the same
    // object on each call.
    EXPECT_EQ(&selectWireAPI(cases[i].req) == &responsesAPI(), cases[i].responses);
  }
  EXPECT_FALSE(modelDefaultsToReasoning("   "));
}

class ChatCompletionsTest : public ::testing::Test {
 protected:
  // The key may be empty because the base is the loopback server and not the vendor's host. The
  // result is dereferenced unchecked, so arguments must be ones that New accepts.
  std::unique_ptr<Provider> NewProvider(std::string key = "sk-test") {
    return *New({.api_key = std::move(key), .base_url = server_.url() + "/v1"});
  }
  FakeHttpServer server_;
};

TEST_F(ChatCompletionsTest, SendsTheConversation) {
  server_.Reply("POST", "/v1/chat/completions", {.body = testutil::Fixture(std::string(kData) + "chat_reply.json")});
  chat::Request req;
  req.model = "gpt-4.1";
  // The user message mixes usable parts with two that cannot be sent: image data without a media
  // type, and a file. The assistant's reasoning is the third thing dropped. Its calls carry no id,
  // while the tool message answers "call_0".
  req.messages = {
      {.role = "system", .content = "sys"},
      {.role = "user",
       .parts = chat::Parts{chat::TextPart{.text = "A"}, chat::ReasoningPart{.text = "think"},
                            chat::ImagePart{.url = "https://x/a.png"}, chat::TextPart{.text = "B"},
                            chat::ImagePart{.data = {1, 2, 3}, .media_type = " image/png "},
                            chat::ImagePart{.data = {1}}, chat::FilePart{.url = "f"}}},
      {.role = "assistant",
       .parts = chat::Parts{chat::ReasoningPart{.text = "r"}},
       .tool_calls = {{.name = "lookup", .arguments = R"({"q":1})"}, {.name = "noop"}}},
      {.role = "tool", .content = "found", .tool_call_id = "call_0"},
  };
  req.max_tokens = 100;
  req.temperature = 0.2f;
  req.top_p = 0.5f;
  req.tools = {{.name = "lookup", .description = "Looks up", .parameters = R"({"type": "object"})"}, {.name = "noop"}};
  req.tool_choice = chat::ToolChoice{.type = "tool", .name = "lookup"};
  req.metadata = {{"k", "v"}};
  // An effort of "none" keeps this request on chat completions although it has tools; "low" would
  // move it to the responses API.
  req.provider_options["openai"] = chat::ProviderOption::Of(Options{.reasoning_effort = "none", .reasoning_summary = "auto"});
  base::Result<chat::Response> r = NewProvider()->Chat(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();

  base::testsupport::RecordedRequest sent = server_.Requests().at(0);
  // The whole body is compared as text, so member order and number formatting count as well as
  // values.
  EXPECT_EQ(sent.body, testutil::Fixture(std::string(kData) + "chat_request.json"));
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  std::vector<chat::Warning> warnings = {
      {"openai: ImagePart Data requires MediaType", "invalid-content"},
      {"openai: FilePart not supported by current models", "unsupported-content"},
      {"openai: ReasoningPart on assistant input dropped; OpenAI has no reasoning replay mechanism",
       "unsupported-content"},
  };
  // Warnings are expected in message order and then part order. The user's reasoning part causes
  // none; only the assistant's does.
  EXPECT_EQ(r->warnings, warnings);

  // The reply: text blocks only, "reasoning_content" before "reasoning",
  // cached tokens, and "stop" kept beside tool calls.
  EXPECT_EQ(r->content, "The answer is 4.");
  ASSERT_EQ(r->parts->size(), 2u);
  EXPECT_EQ(std::get<chat::ReasoningPart>((*r->parts)[0]).text, "first");
  EXPECT_EQ(std::get<chat::TextPart>((*r->parts)[1]).text, "The answer is 4.");
  EXPECT_EQ(r->finish_reason, "stop");
  EXPECT_EQ(r->tool_calls, (std::vector<chat::ToolCall>{{"call_abc", "lookup", "{}"}}));
  // The counts 1117 and 46 add up to 1163, so the expected total of 1200 shows that the total is
  // taken as reported and not summed.
  EXPECT_EQ(r->usage, (chat::Usage{.prompt_tokens = 1117, .completion_tokens = 46, .total_tokens = 1200,
                                   .cached_tokens = 1024}));
  // The reply's dated model name is reported, not the "gpt-4.1" that was asked for.
  EXPECT_EQ(r->model, "gpt-4.1-2025-04-14");
}

// A tool that printed nothing (an empty file read) still answers with a text:
// the vendor refuses a tool message whose content is null.
TEST_F(ChatCompletionsTest, EmptyToolOutputIsAnEmptyText) {
  // An empty list of choices is accepted as a successful reply, which is enough for tests that
  // look only at the request.
  server_.Reply("POST", "/v1/chat/completions", {.body = R"({"choices":[]})"});
  chat::Request req = WithEffort("m", "", true);
  req.messages.push_back({.role = "assistant", .tool_calls = {{.id = "c1", .name = "t", .arguments = "{}"}}});
  req.messages.push_back({.role = "tool", .tool_call_id = "c1"});
  ASSERT_TRUE(NewProvider()->Chat(base::Context::Background(), req).ok());
  // The expected text spans both messages to pin the contrast: the assistant turn that only calls
  // a tool has null content, while the tool's answer has an empty string.
  EXPECT_NE(server_.Requests().at(0).body.find(
                R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":)"
                R"({"name":"t","arguments":"{}"}}]},{"role":"tool","content":"","tool_call_id":"c1"}])"),
            std::string::npos)
      << server_.Requests().at(0).body;
}

TEST_F(ChatCompletionsTest, FailuresBeforeSending) {
  std::unique_ptr<Provider> p = NewProvider();
  // Three ordinary messages come first so that the failing one sits at index 3, which shows that
  // the index in the error counts from zero.
  chat::Request tool_msg{.model = "m",
                         .messages = {{.role = "user", .content = "a"}, {.role = "user", .content = "b"},
                                      {.role = "user", .content = "c"}, {.role = "tool"}}};
  chat::Request bad_choice = WithEffort("m", "", false);
  // The accepted name for a forced tool is "tool", as used in SendsTheConversation; "function" is
  // the vendor's word and is refused here.
  bad_choice.tool_choice = chat::ToolChoice{.type = "function"};
  chat::Request bad_schema = WithEffort("m", "", true);
  // A lone brace is not valid JSON. It passes the request checks and fails only when the body is
  // written out.
  bad_schema.tools[0].parameters = "{";
  struct Case {
    chat::Request req;
    std::string want;
  };
  // The first row lacks both model and messages, so it also fixes the order of the checks: model
  // first. A model of one blank passes that check and reaches the one for messages.
  std::vector<Case> cases = {
      {{}, "openai: model is required: chat: invalid request"},
      {{.model = " "}, "openai: at least one message is required: chat: invalid request"},
      {tool_msg, "openai: tool message at index 3 missing ToolCallID: chat: invalid request"},
      {bad_choice, "openai: unknown tool_choice type \"function\": chat: invalid request"},
  };
  for (const Case& c : cases) {
    base::Result<chat::Response> r = p->Chat(base::Context::Background(), c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), bad_schema);
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared, since the rest of the message is the JSON layer's own wording.
  EXPECT_TRUE(r.error().message().starts_with("openai: marshal /chat/completions request: ")) << r.error().message();
  // None of the five requests may have reached the server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ChatCompletionsTest, Statuses) {
  struct Case {
    int status;
    std::string body;
    const base::Sentinel* want;
  };
  // A 400 is told apart by its body, without regard to case. In the last row 300 blanks, an "x"
  // and 300 "y" come before the phrase, which is too far in to be considered, so the general error
  // is expected.
  std::vector<Case> cases = {
      {403, "no", &chat::ErrAuthFailed},
      {404, "no", &chat::ErrProviderUnavailable},
      {500, "no", &chat::ErrProviderUnavailable},
      {429, "no", &chat::ErrRateLimited},
      {400, "Context Length Exceeded", &chat::ErrContextLength},
      {400, std::string(300, ' ') + "x" + std::string(300, 'y') + " context length", &chat::ErrInvalidRequest},
  };
  std::unique_ptr<Provider> p = NewProvider();
  for (const Case& c : cases) {
    // Each row sets a new reply for the same path, and the loop relies on the newest one being
    // served.
    server_.Reply("POST", "/v1/chat/completions", {.status = c.status, .body = c.body});
    base::Result<chat::Response> r = p->Chat(base::Context::Background(), WithEffort("m", "", false));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("openai: status " + std::to_string(c.status) + ": "));
  }
}

TEST_F(ChatCompletionsTest, KeylessCustomBase) {
  server_.Reply("POST", "/v1/chat/completions", {.body = R"({"choices":[]})"});
  ASSERT_TRUE(NewProvider("")->Chat(base::Context::Background(), WithEffort("m", "", false)).ok());
  std::string auth = server_.Requests().at(0).Header("Authorization");
  // Both forms are accepted because white space at the end of an HTTP header value may be stripped
  // on the way.
  EXPECT_TRUE(auth == "Bearer " || auth == "Bearer") << auth;
}

TEST_F(ChatCompletionsTest, Streams) {
  server_.Stream("POST", "/v1/chat/completions",
                 {.chunks = testutil::Lines(testutil::Fixture(std::string(kData) + "chat_stream.sse"))});
  chat::Request req = WithEffort("m", "", false);
  // The file part is there to cause one warning, which must arrive on the first chunk of the
  // stream.
  req.messages[0].parts = chat::Parts{chat::FilePart{.url = "f"}};
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(base::Context::Background(), req);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The request can be inspected before the stream is drained, as ChatStream has sent it by the
  // time it returns.
  base::testsupport::RecordedRequest sent = server_.Requests().at(0);
  EXPECT_EQ(sent.Header("Accept"), "text/event-stream");
  EXPECT_NE(sent.body.find(R"("stream":true,"stream_options":{"include_usage":true})"), std::string::npos);
  testutil::Drained d = testutil::Drain(**s);
  EXPECT_TRUE(base::Is(d.end, chat::ErrEOF));
  // The four chunks are the role, the reasoning, the text and one final chunk. The finish reason
  // and the usage appear only on that last one, so the text chunk must show neither done nor a
  // reason.
  ASSERT_EQ(d.chunks.size(), 4u);
  EXPECT_EQ(d.chunks[0].role, "assistant");
  EXPECT_EQ(d.chunks[0].warnings.size(), 1u);
  EXPECT_EQ(d.chunks[1].reasoning_delta, "hm");
  EXPECT_EQ(d.chunks[2].delta, "Hi");
  EXPECT_FALSE(d.chunks[2].done);
  EXPECT_EQ(d.chunks[2].finish_reason, "");
  const chat::Chunk& last = d.chunks[3];
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.finish_reason, "stop");
  EXPECT_EQ(last.usage, (chat::Usage{.prompt_tokens = 19, .completion_tokens = 10, .total_tokens = 29, .cached_tokens = 3}));
  (*s)->Close();

  // An error event ends the stream with a failure.
  server_.Stream("POST", "/v1/chat/completions",
                 {.chunks = {"data: {\"error\":{\"message\":\"overloaded\",\"code\":\"server_error\"}}\n\n",
                             "data: [DONE]\n\n"}});
  s = NewProvider()->ChatStream(base::Context::Background(), WithEffort("m", "", false));
  ASSERT_TRUE(s.ok());
  d = testutil::Drain(**s);
  EXPECT_TRUE(d.chunks.empty());
  EXPECT_EQ(d.end.message(), "openai: stream error: overloaded: chat: provider unavailable");
  // The failure is reported once; a later Next gives the plain end of the stream.
  EXPECT_TRUE(base::Is((*s)->Next(base::Context::Background()).error(), chat::ErrEOF));
  (*s)->Close();

  // A body that ends early still ends with one final chunk.
  server_.Stream("POST", "/v1/chat/completions", {.chunks = {"event: x\n", ": c\n", "\n"}});
  s = NewProvider()->ChatStream(base::Context::Background(), WithEffort("m", "", false));
  ASSERT_TRUE(s.ok());
  d = testutil::Drain(**s);
  ASSERT_EQ(d.chunks.size(), 1u);
  EXPECT_TRUE(d.chunks[0].done);
  EXPECT_TRUE(base::Is(d.end, chat::ErrEOF));
  // Close may be called again on a closed stream and still succeeds.
  EXPECT_TRUE((*s)->Close().ok());
  EXPECT_TRUE((*s)->Close().ok());
}

}  // namespace
}  // namespace vantry::provider::openai
