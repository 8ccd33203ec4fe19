// The family's whole behaviour, told on Groq: construction, the body we send,
// the replies and streams we read, the status table, and the transport's
// safe forms. The other members' tests cover only where they differ.
#include "vantry/provider/groq/groq.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/testsupport/fake_http_server.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/testutil.h"

namespace vantry::provider::chatcompletions {
namespace {

using groq::New;
using groq::Provider;

using base::testsupport::FakeHttpServer;
using base::testsupport::FakeReply;
using base::testsupport::StreamedReply;
using testutil::Drain;
using testutil::Fixture;
using testutil::Lines;

// Ends in a slash because the tests append the bare file name to it before handing the whole path
// to Fixture.
constexpr char kData[] = "vantry/provider/chatcompletions/testdata/";
// The path the fake server answers on: "/openai/v1" from the base URL given in NewProvider,
// followed by the default Traits::chat_path, "/chat/completions".
constexpr char kPath[] = "/openai/v1/chat/completions";

// The smallest request that passes validation: a model and one message. Tests that need more
// change a copy of it.
chat::Request Simple() {
  return chat::Request{.model = "llama-3.1-8b-instant",
                       .messages = {{.role = "user", .content = "Hi"}}};
}

// A request that mixes what is sent with what must be left out. request_rich.json holds the body
// expected for it, so a change here needs the same change there, and in the warnings listed by
// SendsTheWholeConversation.
chat::Request Rich() {
  chat::Request req;
  req.model = "llama-3.3-70b-versatile";
  // The assistant's two calls carry no id, so ToolCallID gives them "call_0" and "call_1" by their
  // place; the tool message answers "call_0" and so still matches "add". The user's ReasoningPart
  // is joined into the content, while the assistant's is dropped with a warning.
  req.messages = {
      {.role = "system", .content = "Be brief."},
      {.role = "user",
       .parts = chat::Parts{chat::ReasoningPart{.text = "thinking: "}, chat::TextPart{.text = "answer: 2+2?"}}},
      {.role = "assistant",
       .parts = chat::Parts{chat::ReasoningPart{.text = "hmm"}, chat::TextPart{.text = "Let me call tools."}},
       .tool_calls = {{.name = "add", .arguments = R"({"a":2,"b":2})"}, {.name = "noop"}},
       .tool_call_id = "not-sent"},
      {.role = "tool", .content = "4", .name = "add", .tool_call_id = "call_0"},
      {.role = "user",
       .parts = chat::Parts{chat::TextPart{.text = "look <here>"}, chat::ImagePart{.url = "https://x/a.png"},
                            chat::ImagePart{.data = {1, 2, 3}, .media_type = "image/png"},
                            chat::FilePart{.url = "https://x/a.pdf"}},
       .tool_calls = {{.id = "not-sent", .name = "x"}},
       .tool_call_id = "not-sent"},
  };
  // A negative limit is not refused: Chat succeeds with this request, and request_rich.json shows
  // what becomes of the value.
  req.max_tokens = -1;
  // A float holds 0.7 only nearly: widened to a double it is about 0.69999998808. As the body is
  // compared byte by byte, the fixture also fixes how such a number is written.
  req.temperature = 0.7f;
  req.top_p = 0.9f;
  req.stop = {"END"};
  req.stream = true;  // never read: Chat always sends "stream": false
  // "add" has a schema with blanks and a line break in it, "noop" has none. The fixture thus
  // covers both the encoding of a given schema and what Traits::tool_parameters_required decides
  // for a missing one.
  req.tools = {{.name = "add",
                .description = "Adds two numbers",
                .parameters = R"({"type": "object", "properties": {"a": {"type": "number"},
                                 "b": {"type": "number"}}, "required": ["a", "b"]})"},
               {.name = "noop"}};
  // The one choice that SetToolChoice turns into an object rather than a plain string;
  // StreamingBody covers a string.
  req.tool_choice = chat::ToolChoice{.type = "tool", .name = "add"};
  req.metadata = {{"user", "not sent"}};
  return req;
}

// Gives each test its own fake server, so the requests recorded are those of that test alone. A
// test first registers an answer for kPath, then makes its call through a provider pointed at the
// server, and last looks at the result and at what the server recorded. The server is a member, so
// it outlives the providers and streams that are locals of the test body.
class GroqTest : public ::testing::Test {
 protected:
  // The base URL ends in a slash on purpose: the requests reach kPath only if New trims it, since
  // chat_path begins with a slash of its own.
  std::unique_ptr<Provider> NewProvider(std::string key = "gsk-test") {
    base::Result<std::unique_ptr<Provider>> p =
        New({.api_key = std::move(key), .base_url = server_.url() + "/openai/v1/"});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return std::move(*p);
  }

  // Must run before the call it answers; tests with several calls register a new answer before
  // each.
  void ReplyWith(const std::string& body, int status = 200) {
    server_.Reply("POST", kPath, FakeReply{.status = status, .body = body});
  }

  // Registers the streamed answer, then opens the stream through a temporary provider. That
  // provider is gone when this returns, and a defaulted request soon after, so the tests that read
  // on also show that a stream needs neither of them to stay alive.
  std::unique_ptr<chat::Stream> OpenStream(StreamedReply reply, const chat::Request& req = Simple(),
                                           const base::Context& ctx = base::Context::Background()) {
    server_.Stream("POST", kPath, std::move(reply));
    base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx, req);
    // EXPECT rather than ASSERT, because gtest's fatal checks only work in functions returning
    // void. A failed open gives null, which the tests stop on with ASSERT_NE.
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  FakeHttpServer server_;
};

TEST_F(GroqTest, New) {
  // A base URL alone is not enough: the key is checked at construction, not at the first call.
  base::Result<std::unique_ptr<Provider>> missing = New({.base_url = "https://example.test"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "groq: APIKey is required: chat: invalid request");
  EXPECT_TRUE(base::Is(missing.error(), chat::ErrInvalidRequest));

  base::Result<std::unique_ptr<Provider>> p = New({.api_key = "k"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->base_url(), "https://api.groq.com/openai/v1");
  EXPECT_EQ((*p)->Name(), "groq");
  // All trailing slashes go, not just one: "/v1//" becomes "/v1".
  p = New({.api_key = "k", .base_url = "http://127.0.0.1:1/v1//"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->base_url(), "http://127.0.0.1:1/v1");
}

TEST_F(GroqTest, SendsTheWholeConversation) {
  ReplyWith(Fixture(std::string(kData) + "reply_text.json"));
  base::Result<chat::Response> resp = NewProvider()->Chat(base::Context::Background(), Rich());
  ASSERT_TRUE(resp.ok()) << resp.error().message();

  std::vector<base::testsupport::RecordedRequest> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kPath);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer gsk-test");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // Compared as text, not as parsed JSON, so the order of members, the form of numbers and the
  // escaping of "look <here>" all count.
  EXPECT_EQ(reqs[0].body, Fixture(std::string(kData) + "request_rich.json"));

  // Warnings come in the order of the messages and their parts, one per dropped part: two images
  // give the same warning twice. The user's ReasoningPart gives none, as it is sent.
  std::vector<chat::Warning> want = {
      {"groq: ReasoningPart on assistant input dropped; Groq has no reasoning replay mechanism",
       "unsupported-content"},
      {"groq: ImagePart not supported by current models", "unsupported-content"},
      {"groq: ImagePart not supported by current models", "unsupported-content"},
      {"groq: FilePart not supported by current models", "unsupported-content"},
  };
  EXPECT_EQ(resp->warnings, want);
}

TEST_F(GroqTest, StreamingBody) {
  chat::Request req = Simple();
  req.tool_choice = chat::ToolChoice{.type = "required"};  // without tools: no "tools", no "parallel_tool_calls"
  req.messages.push_back({.role = "assistant"});            // no text: "content" is ""
  // An immediate end is enough here, as the test is about the request and not about what is read.
  std::unique_ptr<chat::Stream> s = OpenStream({.chunks = {"data: [DONE]\n"}}, req);
  ASSERT_NE(s, nullptr);
  std::vector<base::testsupport::RecordedRequest> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  // The members stand in alphabetical order. "stream" is true although the request never sets it:
  // calling ChatStream decides, not the field.
  EXPECT_EQ(reqs[0].body,
            R"({"messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":""}],)"
            R"("model":"llama-3.1-8b-instant","stream":true,"stream_options":{"include_usage":true},)"
            R"("tool_choice":"required"})");
  EXPECT_TRUE(s->Close().ok());
}

TEST_F(GroqTest, RefusesBadRequestsBeforeSending) {
  struct Case {
    std::string name;
    chat::Request req;
    std::string want;
  };
  // The index in the error counts every message from zero, not just the tool messages: user,
  // assistant, user, tool makes 3.
  chat::Request tool_msg = Simple();
  tool_msg.messages = {{.role = "user", .content = "a"}, {.role = "assistant"}, {.role = "user", .content = "b"},
                       {.role = "tool", .content = "out"}};
  chat::Request any = Simple();
  any.tool_choice = chat::ToolChoice{.type = "any"};
  chat::Request unnamed = Simple();
  unnamed.tool_choice = chat::ToolChoice{.type = "tool"};
  // The first case breaks two rules and expects the model error, which fixes the order of the
  // checks: model before messages.
  std::vector<Case> cases = {
      {"no model, no messages", chat::Request{}, "groq: model is required: chat: invalid request"},
      {"no messages", chat::Request{.model = "m"}, "groq: at least one message is required: chat: invalid request"},
      {"tool without id", tool_msg, "groq: tool message at index 3 missing ToolCallID: chat: invalid request"},
      {"unknown choice", any, "groq: unknown tool_choice type \"any\": chat: invalid request"},
      {"unnamed tool choice", unnamed, "groq: tool_choice type=tool requires Name: chat: invalid request"},
  };
  std::unique_ptr<Provider> p = NewProvider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<chat::Response> r = p->Chat(base::Context::Background(), c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(base::Is(r.error(), chat::ErrInvalidRequest));
    // A bad request fails the opening call itself, so the caller never gets a stream whose first
    // Next would fail.
    base::Result<std::unique_ptr<chat::Stream>> s = p->ChatStream(base::Context::Background(), c.req);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }

  // The schema's text is not checked during validation; it fails when the body is encoded, hence
  // the "marshal request" head. Only that head is compared, since the rest of the text comes from
  // the encoder.
  chat::Request bad_schema = Simple();
  bad_schema.tools = {{.name = "t", .parameters = "{not json"}};
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), bad_schema);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("groq: marshal request: ")) << r.error().message();
  // JSON has no form for NaN, so this too fails in encoding rather than being sent as something
  // else.
  chat::Request nan = Simple();
  nan.temperature = std::numeric_limits<float>::quiet_NaN();
  r = p->Chat(base::Context::Background(), nan);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("groq: marshal request: ")) << r.error().message();
  // Holds for every call above, Chat and ChatStream alike, because the whole test shares one
  // server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(GroqTest, ReadsReplies) {
  std::unique_ptr<Provider> p = NewProvider();
  ReplyWith(Fixture(std::string(kData) + "reply_tool_calls.json"));
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), Simple());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->id, "chatcmpl-f51b2cd2-bef7-417e-964e-a08f0b513c22");
  EXPECT_EQ(r->model, "llama-3.3-70b-versatile");
  EXPECT_EQ(r->role, "assistant");
  EXPECT_EQ(r->content, "");
  // Without text the parts stay unset, rather than holding one empty TextPart; the text reply
  // below sets them.
  EXPECT_FALSE(r->parts.has_value());
  EXPECT_EQ(r->finish_reason, "tool_calls");  // null with tool calls
  // Unlike ToolCallID on the way out, reading leaves a missing id empty. If this call were sent
  // back in the same place, 1, it would go out as "call_1".
  std::vector<chat::ToolCall> calls = {{"call_d5wg", "get_weather", R"({"location":"Paris"})"},
                                       {"", "get_time", "{}"}};  // no id is made up
  EXPECT_EQ(r->tool_calls, calls);
  EXPECT_EQ(r->usage, (chat::Usage{.prompt_tokens = 224, .completion_tokens = 38, .total_tokens = 262}));
  EXPECT_TRUE(r->provider_metadata.empty());

  ReplyWith(Fixture(std::string(kData) + "reply_text.json"));
  r = p->Chat(base::Context::Background(), Simple());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content, "Hello there.");
  ASSERT_TRUE(r->parts.has_value());
  EXPECT_EQ(chat::Text(*r->parts), "Hello there.");
  EXPECT_EQ(r->finish_reason, "stop");
  // A Response holds usage as a plain value, so it reads as zeros here; a stream chunk's usage is
  // optional and can be absent.
  EXPECT_EQ(r->usage, chat::Usage{});

  // A reply without choices is not an error: id and usage are still read, and the role is
  // "assistant" all the same.
  ReplyWith(Fixture(std::string(kData) + "reply_no_choices.json"));
  r = p->Chat(base::Context::Background(), Simple());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, "chatcmpl-2");
  EXPECT_EQ(r->role, "assistant");
  EXPECT_EQ(r->usage.total_tokens, 5);
  EXPECT_TRUE(r->content.empty() && r->tool_calls.empty() && r->finish_reason.empty());

  // An empty body, one cut short, and well-formed JSON of the wrong type. All come with status
  // 200, so the failure is one of decoding and not of status.
  for (std::string body : {std::string(""), std::string(R"({"id": "x", "choices": [)"),
                           std::string(R"({"choices": 5})")}) {
    SCOPED_TRACE(body);
    ReplyWith(body);
    r = p->Chat(base::Context::Background(), Simple());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("groq: decode response: ")) << r.error().message();
  }
}

TEST_F(GroqTest, ClassifiesFailedStatuses) {
  struct Case {
    int status;
    std::string body;
    const base::Sentinel* want;
    // Left empty where only the kind of error matters; the message is then not compared.
    std::string text;
  };
  // Two leading blanks, then 55 bytes of HTML, the size the expected message gives, so the blanks
  // are not counted. The page contains "context length" to show that an HTML page is not searched
  // for the phrase.
  std::string page = "  <!DOCTYPE html><html><body>context length</body></html>";
  // The phrase "context length" is matched in any case, but only near the start of the body: after
  // 300 other characters it goes unseen and the error stays ErrInvalidRequest. Statuses without a
  // kind of their own, such as 404, count as ErrProviderUnavailable.
  std::vector<Case> cases = {
      {400, R"({"error":{"message":"Please reduce the CONTEXT LENGTH"}})", &chat::ErrContextLength,
       R"(groq: status 400: {"error":{"message":"Please reduce the CONTEXT LENGTH"}}: chat: context length exceeded)"},
      {400, page, &chat::ErrInvalidRequest, "groq: status 400: (html error page, 55 bytes): chat: invalid request"},
      {400, std::string(300, 'x') + " context length", &chat::ErrInvalidRequest, ""},
      {401, "bad key", &chat::ErrAuthFailed, "groq: status 401: bad key: chat: authentication failed"},
      {403, "", &chat::ErrAuthFailed, "groq: status 403: : chat: authentication failed"},
      {429, "slow down", &chat::ErrRateLimited, "groq: status 429: slow down: chat: rate limited"},
      {404, "no", &chat::ErrProviderUnavailable, ""},
      {500, "boom", &chat::ErrProviderUnavailable, ""},
      {503, std::string(10000, 'y'), &chat::ErrProviderUnavailable, ""},
  };
  std::unique_ptr<Provider> p = NewProvider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ReplyWith(c.body, c.status);
    base::Result<chat::Response> r = p->Chat(base::Context::Background(), Simple());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text);
    }
    // The same status on a streaming call has to fail in ChatStream itself, before a stream is
    // handed out.
    server_.Stream("POST", kPath, {.status = c.status, .chunks = {c.body}});
    base::Result<std::unique_ptr<chat::Stream>> s = p->ChatStream(base::Context::Background(), Simple());
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(base::Is(s.error(), *c.want)) << s.error().message();
  }
}

// The key comes from an environment variable: a value that would split the
// header block is refused before anything is sent.
TEST_F(GroqTest, RefusesHeaderInjection) {
  // New accepts this key, as NewProvider's check shows; the refusal comes when the request is
  // about to be sent.
  std::unique_ptr<Provider> p = NewProvider("gsk-test\r\nX-Evil: 1");
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), Simple());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("groq: http do: ")) << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), base::ErrInvalidHeader));
  EXPECT_TRUE(server_.Requests().empty());
}

// A redirect would carry the bearer key elsewhere: it is a failed status.
TEST_F(GroqTest, FollowsNoRedirect) {
  // A 307 asks the client to repeat the POST with its body. The target lies on the same server, so
  // a followed redirect would show up there as a second request.
  server_.Redirect("POST", kPath, 307, server_.url() + "/elsewhere");
  base::Result<chat::Response> r = NewProvider()->Chat(base::Context::Background(), Simple());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), chat::ErrProviderUnavailable));
  EXPECT_TRUE(r.error().message().starts_with("groq: status 307: ")) << r.error().message();
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(GroqTest, TransportFailureKeepsTheContextError) {
  // The reply is held back, so only the 50 ms deadline can end the call.
  server_.Reply("POST", kPath, FakeReply{.body = "{}", .hold = true});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  base::Result<chat::Response> r = NewProvider()->Chat(ctx, Simple());
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("groq: http do: ")) << r.error().message();
  // The deadline stays in the error chain, so a caller can tell its own timeout from a failure of
  // the provider.
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
}

TEST_F(GroqTest, StreamsText) {
  chat::Request req = Simple();
  req.messages[0].parts = chat::Parts{chat::TextPart{.text = "Hi"}, chat::FilePart{.url = "u"}};
  std::unique_ptr<chat::Stream> s =
      OpenStream({.chunks = Lines(Fixture(std::string(kData) + "stream_text.sse"))}, req);
  ASSERT_NE(s, nullptr);
  testutil::Drained d = Drain(*s);
  EXPECT_TRUE(base::Is(d.end, chat::ErrEOF));
  // The role-only event, "Hel", "lo" and the final chunk.
  ASSERT_EQ(d.chunks.size(), 4u);
  // The role-only first event is handed out and takes the warnings.
  EXPECT_EQ(d.chunks[0].role, "assistant");
  EXPECT_EQ(d.chunks[0].delta, "");
  ASSERT_EQ(d.chunks[0].warnings.size(), 1u);
  EXPECT_EQ(d.chunks[0].warnings[0].message, "groq: FilePart not supported by current models");
  EXPECT_EQ(d.chunks[1].delta, "Hel");  // "data:" without a blank is read
  EXPECT_EQ(d.chunks[2].delta, "lo");
  EXPECT_TRUE(d.chunks[2].warnings.empty());
  // The finish reason and usage wait for the final chunk, so no earlier one may be done or carry
  // usage.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.chunks[i].done || d.chunks[i].usage);
  const chat::Chunk& last = d.chunks[3];
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.role, "assistant");
  EXPECT_EQ(last.finish_reason, "stop");
  EXPECT_EQ(last.usage, (chat::Usage{.prompt_tokens = 9, .completion_tokens = 2, .total_tokens = 11}));
  // After the end, and after Close, only the end; an ended context wins.
  EXPECT_TRUE(base::Is(s->Next(base::Context::Background()).error(), chat::ErrEOF));
  // The context is checked before the stream's own state: even a finished stream reports the
  // cancellation, and the end again once the context is live.
  auto [done_ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(s->Next(done_ctx).error(), base::ErrCanceled));
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(base::Is(s->Next(base::Context::Background()).error(), chat::ErrEOF));
}

TEST_F(GroqTest, StreamsToolCalls) {
  // Content and finish reason in one event: the content at once, the final
  // chunk at the end of the body (no "[DONE]").
  std::unique_ptr<chat::Stream> s =
      OpenStream({.chunks = Lines(Fixture(std::string(kData) + "stream_tool_calls.sse"))});
  ASSERT_NE(s, nullptr);
  testutil::Drained d = Drain(*s);
  EXPECT_TRUE(base::Is(d.end, chat::ErrEOF));
  ASSERT_EQ(d.chunks.size(), 4u);
  // The call's pieces are spread over the chunks before the final one; AssembleToolCalls joins
  // them into one call with complete arguments.
  std::vector<chat::ToolCallDelta> all;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(d.chunks[i].done);
    all.insert(all.end(), d.chunks[i].tool_call_deltas.begin(), d.chunks[i].tool_call_deltas.end());
  }
  std::vector<chat::ToolCall> calls = chat::AssembleToolCalls(all);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (chat::ToolCall{"call_a", "get_weather", R"({"location":"Paris"})"}));
  EXPECT_TRUE(d.chunks[3].done);
  EXPECT_EQ(d.chunks[3].finish_reason, "tool_calls");
  EXPECT_EQ(d.chunks[3].usage->total_tokens, 7);
  s->Close();
}

TEST_F(GroqTest, StreamEnds) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> deltas;  // of the chunks before the final one
    std::optional<chat::Usage> usage;  // of the final chunk
  };
  // However the body ends, one final chunk comes out, even when nothing came before it. In the
  // last case the usage event comes first and has no choices: it yields no chunk of its own, and
  // its numbers are kept for the final one.
  std::vector<Case> cases = {
      {"done first", {"data: [DONE]\n\n"}, {}, std::nullopt},
      {"last line without newline", Lines(Fixture(std::string(kData) + "stream_no_newline.sse")), {"cut"},
       std::nullopt},
      {"end of body with usage",
       {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,\"total_tokens\":2}}\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"},
       {"a"},
       chat::Usage{1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<chat::Stream> s = OpenStream({.chunks = c.chunks});
    ASSERT_NE(s, nullptr);
    testutil::Drained d = Drain(*s);
    EXPECT_TRUE(base::Is(d.end, chat::ErrEOF)) << d.end.message();
    ASSERT_EQ(d.chunks.size(), c.deltas.size() + 1);
    for (std::size_t i = 0; i < c.deltas.size(); ++i) EXPECT_EQ(d.chunks[i].delta, c.deltas[i]);
    EXPECT_TRUE(d.chunks.back().done);
    // No finish reason is made up when the stream gave none.
    EXPECT_EQ(d.chunks.back().finish_reason, "");
    EXPECT_EQ(d.chunks.back().usage, c.usage);
    s->Close();
  }
}

TEST_F(GroqTest, StreamFailures) {
  // A malformed event fails that call only.
  std::unique_ptr<chat::Stream> s =
      OpenStream({.chunks = {"data: {oops\n", "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n"}});
  ASSERT_NE(s, nullptr);
  base::Result<chat::Chunk> c = s->Next(base::Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().message().starts_with("groq: decode stream chunk: ")) << c.error().message();
  // The same stream reads on with the next line, so a caller may go on after a decoding error.
  c = s->Next(base::Context::Background());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->delta, "ok");
  s->Close();

  // An error event is a failure, not a quiet end.
  s = OpenStream({.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n",
                             "data: {\"error\":{\"message\":\"model overloaded\",\"type\":\"server_error\"}}\n"}});
  ASSERT_NE(s, nullptr);
  testutil::Drained d = Drain(*s);
  // Text read before the error event is still handed out, and no final chunk follows it: "par" is
  // the only one.
  ASSERT_EQ(d.chunks.size(), 1u);
  EXPECT_EQ(d.end.message(), "groq: stream error: model overloaded: chat: provider unavailable");
  EXPECT_TRUE(base::Is(d.end, chat::ErrProviderUnavailable));
  // The failure is reported once; after it the stream is simply at its end.
  EXPECT_TRUE(base::Is(s->Next(base::Context::Background()).error(), chat::ErrEOF));
  s->Close();

  // A body cut in the middle is a read failure.
  s = OpenStream({.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", "data: {\"cho"},
                  .end = StreamedReply::End::kAbort});
  ASSERT_NE(s, nullptr);
  d = Drain(*s);
  // The cut line is not decoded as an event. Compare StreamEnds, where a last line without a
  // newline does count because the body ended properly.
  ASSERT_EQ(d.chunks.size(), 1u);
  EXPECT_TRUE(d.end.message().starts_with("groq: stream read: ")) << d.end.message();
  EXPECT_TRUE(base::Is(d.end, base::ErrUnexpectedEOF));
  s->Close();

  // A slow body against a short deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  s = OpenStream({.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", "data: [DONE]\n"},
                  .end = StreamedReply::End::kHang,
                  .hold_before = 1},
                 Simple(), ctx);
  ASSERT_NE(s, nullptr);
  d = Drain(*s, ctx);
  cancel();
  ASSERT_EQ(d.chunks.size(), 1u);
  EXPECT_TRUE(base::Is(d.end, base::ErrDeadlineExceeded)) << d.end.message();
  s->Close();
  server_.Release();
}

}  // namespace
}  // namespace vantry::provider::chatcompletions
