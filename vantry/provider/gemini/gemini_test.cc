/*
 * Checks the Gemini adapter from two sides. Request encoding, URL building and key scrubbing are
 * pure functions, called directly with no server; whole calls go through a Provider pointed at a
 * fake HTTP server. For those, a test first scripts the server's reply for a path, then makes the
 * call, then looks at the result and at what the server recorded. Expected bodies and error texts
 * are mostly compared as whole strings, so member order and wording are part of what is pinned.
 */
#include "vantry/provider/gemini/gemini.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/golden.h"
#include "vantry/provider/common/testutil.h"
#include "vantry/provider/gemini/gemini_internal.h"

namespace vantry::provider::gemini {
namespace {

using base::testsupport::FakeHttpServer;
using testutil::Compact;
using testutil::User;
using base::testsupport::ReadGoldenFile;
using base::testsupport::StreamedReply;

// Both paths name the model that Simple() asks for; a request for another model would go to a path
// with no scripted reply. The query is left out because the server records it separately.
constexpr char kPath[] = "/v1beta/models/gemini-2.5-flash:generateContent";
constexpr char kStreamPath[] = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";

std::string Fixture(const std::string& name) {
  return ReadGoldenFile("vantry/provider/gemini/testdata/" + name);
}

// Folds success and failure into one string, so a single comparison can cover either. The two
// cannot be confused: an encoded body starts with "{", a failure with "error: ". On failure the
// caller's warnings are left untouched.
std::string BodyOf(const chat::Request& req, std::vector<chat::Warning>* warnings = nullptr) {
  base::Result<internal::Body> body = internal::BuildBody(req);
  if (!body.ok()) return "error: " + body.error().message();
  if (warnings != nullptr) *warnings = body->warnings;
  return body->json;
}


// GoogleTest builds a new fixture for each test, so the server's list of recorded requests starts
// empty. Within one test it keeps growing, and the request counts below rely on that.
class GeminiTest : public ::testing::Test {
 protected:
  // The default key holds "+" and a blank, characters that URL escaping would alter, so the header
  // check shows that it travels as it is. The three slashes added to the base URL must all be
  // trimmed, or the request path would differ from kPath. EXPECT is used since ASSERT cannot
  // return from a function that has a result.
  std::unique_ptr<Provider> NewProvider(std::string key = "AIza+test key") {
    base::Result<std::unique_ptr<Provider>> p =
        New({.api_key = std::move(key), .base_url = server_.url() + "///"});
    EXPECT_TRUE(p.ok());
    return std::move(*p);
  }
  // The smallest request that passes the adapter's checks: a model and one user message. Tests
  // change their own copy to break one rule at a time.
  chat::Request Simple() { return {.model = "gemini-2.5-flash", .messages = {User("hi")}}; }

  FakeHttpServer server_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(GeminiTest, ChatSendsTheVendorShapeAndReadsTheReply) {
  server_.Reply("POST", kPath, {.body = Fixture("chat_reply.json")});
  // Gathers the cases that need rearranging: system text both as content and as parts, the second
  // one in mid-conversation, and two tool results in reverse order, one without a name. The
  // arguments of call_1 are blank rather than JSON, yet the call must succeed; text that is
  // neither blank nor JSON is refused, as ToolChoiceAndFailures shows.
  chat::Request req{
      .model = "gemini-2.5-flash",
      .messages =
          {{.role = "system", .content = "Be brief."},
           {.role = "user",
            .parts = chat::Parts{chat::TextPart{"What is the weather in Paris and London? "},
                                 chat::TextPart{"Also describe these."},
                                 chat::ImagePart{.data = {0x89, 'P', 'N', 'G'}},
                                 chat::FilePart{.url = "https://generativelanguage.googleapis.com/v1beta/files/abc",
                                                .media_type = "application/pdf", .name = "doc.pdf"}}},
           {.role = "system", .parts = chat::Parts{chat::TextPart{"Use metric units."}}},
           {.role = "assistant",
            .content = "Checking both.",
            .tool_calls = {{.id = "call_0", .name = "get_weather", .arguments = R"({"location": "Paris"})"},
                           {.id = "call_1", .name = "get_weather", .arguments = "  "}},
            .provider_options = {{"gemini", chat::ProviderOption(nlohmann::json::parse(
                                                R"({"thought_signatures":{"call_0":"CiQBcsjafE"}})"))}}},
           // Answers arrive out of order; they go back in call order, in one turn.
           {.role = "tool", .content = "42", .tool_call_id = "call_1"},
           {.role = "tool", .content = R"({"temp": 15})", .name = "get_weather", .tool_call_id = "call_0"},
           User("thanks")},
      .max_tokens = 1024,
      .temperature = 0.2F,
      .top_p = 0.9F,
      .stop = {"END"},
      .tools = {{.name = "get_weather",
                 .description = "Current weather",
                 .parameters = R"({"type": "object", "properties": {"location": {"type": "string"}}})"},
                {.name = "no_params"}},
      .tool_choice = chat::ToolChoice{.type = "tool", .name = "get_weather"},
  };
  base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();

  std::vector<base::testsupport::RecordedRequest> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, kPath);
  // The key travels only in the header, and "alt=sse" belongs to streaming alone, so a plain call
  // has an empty query.
  EXPECT_EQ(got[0].query, "");
  // A comparison of text, not of parsed JSON: a change in the order in which members are written
  // fails here even if the values stay the same.
  EXPECT_EQ(got[0].body, Compact(Fixture("chat_request.json")));
  EXPECT_EQ(got[0].Header("x-goog-api-key"), "AIza+test key");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");

  EXPECT_EQ(resp->model, "gemini-2.5-flash");
  EXPECT_EQ(resp->role, "assistant");
  // The content is the text parts run together with no separator: its tail "a chart." is the
  // second part. The image adds nothing to it and is found only in parts.
  EXPECT_EQ(resp->content, "Here is a chart.");
  ASSERT_TRUE(resp->parts.has_value());
  ASSERT_EQ(resp->parts->size(), 3u);
  EXPECT_EQ(std::get<chat::TextPart>((*resp->parts)[1]).text, "a chart.");
  const auto& image = std::get<chat::ImagePart>((*resp->parts)[2]);
  EXPECT_EQ(image.data, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(image.media_type, "image/png");
  ASSERT_EQ(resp->tool_calls.size(), 2u);
  // Ids count up in the order of the calls. They matter beyond this reply, since tool results and
  // thought signatures are matched to their call by id.
  EXPECT_EQ(resp->tool_calls[0].id, "call_0");
  // The blank after the colon shows that the arguments are handed over as the reply's own text,
  // not written anew. They are compacted only when sent back, as the body of the next request
  // below shows.
  EXPECT_EQ(resp->tool_calls[0].arguments, R"({"location": "Paris"})");
  EXPECT_EQ(resp->tool_calls[1].id, "call_1");
  // A call without arguments gives an empty object rather than empty text, so the caller can parse
  // the arguments of both calls in the same way.
  EXPECT_EQ(resp->tool_calls[1].arguments, "{}");
  EXPECT_EQ(resp->finish_reason, "tool_calls");
  EXPECT_EQ(resp->usage.prompt_tokens, 12);
  EXPECT_EQ(resp->usage.completion_tokens, 30);
  EXPECT_EQ(resp->usage.total_tokens, 42);
  // The signature comes back under "gemini" and is written back as it came.
  base::Result<std::string> meta = base::json::Marshal(resp->provider_metadata);
  EXPECT_EQ(*meta, R"({"gemini":{"thought_signatures":{"call_0":"CiQBcsjafE"}}})");
  // Plays the reply back as history the way a caller would: tool calls and provider metadata are
  // copied over without being looked into.
  chat::Request next{.model = "m", .messages = {{.role = "assistant",
                                                  .tool_calls = resp->tool_calls,
                                                  .provider_options = resp->provider_metadata}}};
  // The signature stands beside "functionCall" in the part, not inside it. Only call_0 has an
  // entry in the metadata, so the second part carries none. The call ids themselves are not sent.
  EXPECT_EQ(BodyOf(next),
            R"({"contents":[{"role":"model","parts":[)"
            R"({"functionCall":{"name":"get_weather","args":{"location":"Paris"}},"thoughtSignature":"CiQBcsjafE"},)"
            R"({"functionCall":{"name":"get_time","args":{}}}]}]})");
}

TEST(GeminiBody, MessagesByRole) {
  // One message for each unusual shape: parts that a role cannot carry, an empty role, empty
  // content, and tool results that are blank, an array, a string, a boolean or no JSON at all.
  chat::Request req{
      .model = "m",
      .messages = {{.role = "system", .parts = chat::Parts{chat::ImagePart{.data = {1}}}},
                   {.role = "user", .parts = chat::Parts{chat::ReasoningPart{.text = "r"}, chat::ImagePart{}}},
                   {.role = "assistant", .parts = chat::Parts{chat::ReasoningPart{.text = "r"}}},
                   {.role = "", .content = "odd", .parts = chat::Parts{chat::ReasoningPart{.text = "r"}}},
                   {.role = "", .content = ""},
                   {.role = "tool", .content = " \n", .tool_call_id = "c"},
                   {.role = "tool", .content = "[1, 2]", .name = "arr"},
                   {.role = "tool", .content = "\"s\"", .name = "str"},
                   {.role = "tool", .content = "true", .name = "bool"},
                   {.role = "tool", .content = "oops {", .name = "text"},
                   User("u")},
  };
  std::vector<chat::Warning> warnings;
  // The system message holds only an image and leaves no trace. A message with nothing to send
  // still gives a turn with one empty part, and an empty role counts as user. The five tool
  // results in a row share one user turn, while the text "u" after them opens its own. A response
  // has to be an object: blank content becomes {}, and anything else here is wrapped as text, so
  // [1, 2] turns into {"output":"[1, 2]"}. The first result has no name, so its call id "c" stands
  // in.
  EXPECT_EQ(BodyOf(req, &warnings),
            R"({"contents":[{"role":"user","parts":[{}]},{"role":"model","parts":[{}]},)"
            R"({"role":"user","parts":[{"text":"odd"}]},{"role":"user","parts":[{}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"c","response":{}}},)"
            R"({"functionResponse":{"name":"arr","response":{"output":"[1, 2]"}}},)"
            R"({"functionResponse":{"name":"str","response":{"output":"\"s\""}}},)"
            R"({"functionResponse":{"name":"bool","response":{"output":"true"}}},)"
            R"({"functionResponse":{"name":"text","response":{"output":"oops {"}}}]},)"
            R"({"role":"user","parts":[{"text":"u"}]}]})");
  // Only the user message's reasoning part is reported. The same part on the assistant message,
  // and on the message with an empty role whose content is used, adds no warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "gemini: ReasoningPart not supported on non-assistant role");
  EXPECT_EQ(warnings[0].type, "unsupported-content");
}

TEST(GeminiBody, ToolChoiceAndFailures) {
  // want is either the whole error text or just the "toolConfig" member; the loop tells them apart
  // by the "error" prefix.
  struct Case {
    std::optional<chat::ToolChoice> choice;
    const char* want;
  };
  for (const Case& c : {Case{chat::ToolChoice{.type = "auto"}, R"("toolConfig":{"functionCallingConfig":{"mode":"AUTO"}})"},
                        Case{chat::ToolChoice{.type = "none"}, R"("toolConfig":{"functionCallingConfig":{"mode":"NONE"}})"},
                        Case{chat::ToolChoice{.type = "required"}, R"("toolConfig":{"functionCallingConfig":{"mode":"ANY"}})"},
                        Case{chat::ToolChoice{.type = "tool"}, "error: gemini: ToolChoiceTool requires Name: chat: invalid request"},
                        Case{chat::ToolChoice{.type = "x"}, "error: gemini: unknown ToolChoice type \"x\": chat: invalid request"}}) {
    SCOPED_TRACE(c.want);
    std::string body = BodyOf({.model = "m", .messages = {User("u")}, .tool_choice = c.choice});
    if (std::string_view(c.want).starts_with("error")) {
      EXPECT_EQ(body, c.want);
    } else {
      // Wrapping the member between the fixed contents and the closing brace also pins that
      // "toolConfig" comes last and that no empty "tools" member is written.
      EXPECT_EQ(body, R"({"contents":[{"role":"user","parts":[{"text":"u"}]}],)" + std::string(c.want) + "}");
    }
  }
  EXPECT_EQ(BodyOf({.model = "m",
                    .messages = {{.role = "assistant", .tool_calls = {{.name = "f", .arguments = "not json"}}}}}),
            "error: gemini: assistant tool call \"f\" has invalid JSON arguments: chat: invalid request");
  // Only the start is compared, since the rest is the JSON writer's own description of the bad
  // text.
  EXPECT_TRUE(BodyOf({.model = "m", .messages = {User("u")}, .tools = {{.name = "f", .parameters = "{bad"}}})
                  .starts_with("error: json: error calling MarshalJSON"));
}

// A schema that Gemini's own Schema object holds goes under "parameters" as it
// is; one with a member that object does not define, in any schema position,
// or of a shape it cannot hold, goes whole under "parametersJsonSchema".
TEST(GeminiToolSchemas, OnlyWhatTheVendorsSchemaHoldsGoesUnderParameters) {
  constexpr char kParameters[] = "parameters";
  constexpr char kJSONSchema[] = "parametersJsonSchema";
  struct Case {
    const char* schema;
    const char* field;
  };
  // Apart from the first row, each schema breaks the rules at one place in the tree: the root, a
  // property, "items" or an "anyOf" entry. If the check stopped descending into one of these, a
  // row would fail and its trace would name the schema. In the first row, "maxLength" as the text
  // "8" is as good as a number, and the value of "example" is plain data whose members are not
  // checked as schema keywords.
  const Case cases[] = {
      // Every member the Schema object defines, in every position; a property
      // may be named like a keyword.
      {R"({"type":"object","title":"t","description":"d","properties":{)"
       R"("additionalProperties":{"type":"string","format":"enum","enum":["a","b"],"nullable":true},)"
       R"("n":{"type":"integer","minimum":0,"maximum":9.5,"default":3,"example":{"any":[1]}},)"
       R"("l":{"type":"array","items":{"type":"string","minLength":1,"maxLength":"8","pattern":"^a"},)"
       R"("minItems":1,"maxItems":3},)"
       R"("u":{"anyOf":[{"type":"string"},{"type":"object","properties":{},"minProperties":0,"maxProperties":2}]}},)"
       R"("required":["n"],"propertyOrdering":["n","l"]})",
       kParameters},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})", kJSONSchema},
      {R"({"type":"object","properties":{"a":{"type":"object","additionalProperties":false}}})", kJSONSchema},
      {R"({"type":"array","items":{"type":"string","const":"x"}})", kJSONSchema},
      {R"({"anyOf":[{"type":"string"},{"not":{}}]})", kJSONSchema},
      {R"({"type":"object","properties":{"a":{"type":["string","null"]}}})", kJSONSchema},
      {R"({"$defs":{"p":{"type":"string"}},"type":"object","properties":{"a":{"$ref":"#/$defs/p"}}})", kJSONSchema},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"})", kJSONSchema},
      {R"({"type":"array","items":[{"type":"string"}]})", kJSONSchema},
      {R"({"type":"string","enum":[1,2]})", kJSONSchema},
      {R"({"type":"object","properties":{"a":true}})", kJSONSchema},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    std::string body =
        BodyOf({.model = "m", .messages = {User("u")}, .tools = {{.name = "f", .parameters = c.schema}}});
    base::Result<base::json::Document> doc = base::json::Parse(body);
    ASSERT_TRUE(doc.ok()) << body;
    // decl refers into doc, so the parsed document has to live until the checks on this row are
    // done.
    const base::json::Value& decl =
        doc->root().Find("tools")->items().at(0).Find("functionDeclarations")->items().at(0);
    const std::string_view other = std::string_view(c.field) == kParameters ? kJSONSchema : kParameters;
    ASSERT_NE(decl.Find(c.field), nullptr) << body;
    // raw() is compared with the source text, so the schema must be passed through unchanged, with
    // no member dropped or moved. The check after it rules out sending the schema under both
    // names.
    EXPECT_EQ(decl.Find(c.field)->raw(), c.schema);
    EXPECT_EQ(decl.Find(other), nullptr) << body;
  }
}

TEST(GeminiURL, EscapesModelAndNamesTheAction) {
  // The slash in the model name becomes %2F so that the name stays one path segment; the colon
  // before the action is a separator and stays as it is.
  EXPECT_EQ(internal::BuildURL("http://h", "tuned/my model", "generateContent"),
            "http://h/v1beta/models/tuned%2Fmy%20model:generateContent");
  EXPECT_EQ(internal::BuildURL("http://h", "m", "streamGenerateContent"),
            "http://h/v1beta/models/m:streamGenerateContent?alt=sse");
}

TEST(GeminiScrubKey, ReplacesEveryKeyValue) {
  EXPECT_EQ(internal::ScrubKey("Post \"https://h/x?alt=sse&key=AIza123&x=1\": refused"),
            "Post \"https://h/x?alt=sse&key=REDACTED&x=1\": refused");
  // The match needs no word boundary, so "apikey=" is caught too. The blank ends the first value,
  // which keeps "def" readable, and the empty value at the end of the text still gets the marker.
  EXPECT_EQ(internal::ScrubKey("apikey=abc def key="), "apikey=REDACTED def key=REDACTED");
  // A line break ends the first value. The second is empty because a double quote follows at once,
  // so the marker goes in before the quote and "b" stays.
  EXPECT_EQ(internal::ScrubKey("key=a\nkey=\"b"), "key=REDACTED\nkey=REDACTED\"b");
}

TEST_F(GeminiTest, StatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    const base::Sentinel* want;
  };
  // The two rows with status 400 differ only in their body, which alone decides between a refused
  // key and an unavailable provider.
  const Case cases[] = {
      {400, Fixture("error_api_key.json"), &chat::ErrAuthFailed},
      {400, R"({"error":{"message":"bad"}})", &chat::ErrProviderUnavailable},
      {401, "", &chat::ErrAuthFailed},
      {403, "", &chat::ErrAuthFailed},
      {404, "", &chat::ErrProviderUnavailable},
      {429, Fixture("error_resource_exhausted.json"), &chat::ErrRateLimited},
      {503, "", &chat::ErrProviderUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Reply("POST", kPath, {.status = c.status, .body = c.body});
    base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, Simple());
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::Is(resp.error(), *c.want)) << resp.error().message();
  }
  // The key in this body is not the one the provider was built with, so it is the "key=" pattern
  // that hides it, not a search for the configured key. A bare "key=" does not count as mentioning
  // an API key either: the error stays "provider unavailable".
  server_.Reply("POST", kPath, {.status = 400, .body = "echo: ?key=AIzaSECRET&alt=sse"});
  EXPECT_EQ(NewProvider()->Chat(ctx_, Simple()).error().message(),
            "gemini: status 400: echo: ?key=REDACTED&alt=sse: chat: provider unavailable");
}

TEST_F(GeminiTest, RequestChecksAndTransportFailures) {
  chat::Request req = Simple();
  req.model = "  ";
  EXPECT_EQ(NewProvider()->Chat(ctx_, req).error().message(),
            "gemini: model is required: chat: invalid request");
  req = Simple();
  req.messages.clear();
  EXPECT_EQ(NewProvider()->Chat(ctx_, req).error().message(),
            "gemini: at least one message is required: chat: invalid request");
  req = Simple();
  req.tool_choice = chat::ToolChoice{.type = "tool"};
  base::Error err = NewProvider()->Chat(ctx_, req).error();
  // "gemini: " appears twice because the encoder's own message is wrapped by the step that called
  // it; the sentinel at the end must survive that wrapping.
  EXPECT_EQ(err.message(),
            "gemini: marshal request: gemini: ToolChoiceTool requires Name: chat: invalid request");
  EXPECT_TRUE(base::Is(err, chat::ErrInvalidRequest));
  // None of the three refused requests reached the server. The count after the redirect below
  // builds on this zero.
  EXPECT_EQ(server_.Requests().size(), 0u);

  // A key that would split the header is refused before sending.
  err = NewProvider("AIza\nX: y")->Chat(ctx_, Simple()).error();
  EXPECT_TRUE(base::Is(err, base::ErrInvalidHeader)) << err.message();
  EXPECT_TRUE(base::Is(err, chat::ErrProviderUnavailable));
  // The refused header value is the key itself, so an error that quoted it would show the key.
  EXPECT_EQ(err.message().find("AIza"), std::string::npos) << err.message();

  // No redirect is followed.
  server_.Redirect("POST", kPath, 302, "/elsewhere");
  EXPECT_TRUE(base::Is(NewProvider()->Chat(ctx_, Simple()).error(), chat::ErrProviderUnavailable));
  // The one request is the redirected POST. Following the redirect would make it two, and so would
  // sending the request with the split header.
  EXPECT_EQ(server_.Requests().size(), 1u);

  // The server promises 300 bytes and breaks off inside a JSON string. The caller must learn that
  // the connection was cut, not merely that the JSON is malformed, so the read error has to win
  // over the parse error.
  server_.Stream("POST", kPath,
                 {.chunks = {R"({"candidates":[{"content":{"parts":[{"text":"cut)"},
                  .end = StreamedReply::End::kAbort,
                  .content_length = 300});
  err = NewProvider()->Chat(ctx_, Simple()).error();
  EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF)) << err.message();
  EXPECT_TRUE(err.message().starts_with("gemini: decode response: "));

  // The second chunk is held back, so the 200 ms run out while the body is being read. This shows
  // that the context bounds reading the reply and not just sending the request.
  server_.Stream("POST", kPath, {.chunks = {R"({"candidates":[)", "]}"}, .hold_before = 1});
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(200));
  err = NewProvider()->Chat(short_ctx, Simple()).error();
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.message();
  // Released only once the error is in hand; doing it before the call would let the reply complete
  // within the deadline.
  server_.Release();

  // A reply without candidates still gives its usage.
  server_.Reply("POST", kPath, {.body = R"({"usageMetadata":{"promptTokenCount":3,"totalTokenCount":3}})"});
  base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, Simple());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->content, "");
  EXPECT_EQ(resp->finish_reason, "");
  EXPECT_EQ(resp->usage.total_tokens, 3);

  EXPECT_TRUE(base::Is(New({}).error(), chat::ErrAuthFailed));
}

// Reads until ErrEOF, the one end it accepts; another error fails the test but still returns the
// chunks read so far. The limit of 100 turns a stream that keeps giving chunks into a wrong count
// instead of an endless loop.
std::vector<chat::Chunk> DrainOK(chat::Stream& s, const base::Context& ctx) {
  std::vector<chat::Chunk> out;
  for (int i = 0; i < 100; ++i) {
    base::Result<chat::Chunk> c = s.Next(ctx);
    if (!c.ok()) {
      EXPECT_TRUE(base::Is(c.error(), chat::ErrEOF)) << c.error().message();
      break;
    }
    out.push_back(*c);
  }
  return out;
}

TEST_F(GeminiTest, Stream) {
  server_.Stream("POST", kStreamPath, {.chunks = {Fixture("stream.sse")}});
  chat::Request req = Simple();
  // A reasoning part on a user message is dropped with a warning, which gives the stream one
  // warning to deliver.
  req.messages[0].parts = chat::Parts{chat::ReasoningPart{.text = "r"}};
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, req);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(server_.Requests()[0].query, "alt=sse");
  EXPECT_EQ(server_.Requests()[0].Header("Accept"), "text/event-stream");
  std::vector<chat::Chunk> chunks = DrainOK(**s, ctx_);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].delta, "The");
  // Warnings ride on the first chunk only; repeating them would make a caller that collects them
  // count the same one twice.
  EXPECT_EQ(chunks[0].warnings.size(), 1u);
  EXPECT_EQ(chunks[1].delta, " weather");
  EXPECT_TRUE(chunks[1].warnings.empty());
  ASSERT_EQ(chunks[2].tool_call_deltas.size(), 1u);
  EXPECT_EQ(chunks[2].tool_call_deltas[0].id, "call_0");
  EXPECT_EQ(chunks[2].tool_call_deltas[0].args_delta, R"({"location": "Paris"})");
  EXPECT_EQ(*base::json::Marshal(chunks[2].provider_metadata),
            R"({"gemini":{"thought_signatures":{"call_0":"CiQBcsjafE"}}})");
  const chat::Chunk& last = chunks[3];
  EXPECT_TRUE(last.done);
  ASSERT_EQ(last.tool_call_deltas.size(), 1u);
  // Calls are numbered across the whole stream, not within an event: call_0 came in the chunk
  // before, so this one has index 1. Each call's arguments arrive whole in a single delta.
  EXPECT_EQ(last.tool_call_deltas[0].index, 1);
  EXPECT_EQ(last.tool_call_deltas[0].args_delta, "{}");
  EXPECT_EQ(last.finish_reason, "tool_calls");
  EXPECT_EQ(last.usage->total_tokens, 20);
  // DrainOK has already met ErrEOF once, so this shows that the end is repeated on later reads.
  // Closing twice must likewise give no error.
  EXPECT_TRUE(base::Is((*s)->Next(ctx_).error(), chat::ErrEOF));
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->Close());
}

// The body ends normally after one event that has usage but no candidates and no finish reason.
// The stream still gives one final chunk, which carries the usage and also the warning, as no
// earlier chunk could take it.
TEST_F(GeminiTest, StreamEndsWithoutFinishReason) {
  server_.Stream("POST", kStreamPath,
                 {.chunks = {"data: {\"usageMetadata\":{\"promptTokenCount\":2,\"totalTokenCount\":2}}\n\n"}});
  chat::Request req = Simple();
  req.messages[0].parts = chat::Parts{chat::ReasoningPart{.text = "r"}};
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, req);
  ASSERT_TRUE(s.ok());
  std::vector<chat::Chunk> chunks = DrainOK(**s, ctx_);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].done);
  EXPECT_EQ(chunks[0].finish_reason, "");
  EXPECT_EQ(chunks[0].usage->total_tokens, 2);
  EXPECT_EQ(chunks[0].warnings.size(), 1u);
  EXPECT_TRUE(base::Is((*s)->Next(ctx_).error(), chat::ErrEOF));
}

TEST_F(GeminiTest, StreamErrorEventIsAFailure) {
  server_.Stream("POST", kStreamPath, {.chunks = {Fixture("stream_error.sse")}});
  // The provider and the request are temporaries that are gone after this statement, so the stream
  // must own whatever it needs for the reads that follow.
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok());
  base::Result<chat::Chunk> c = (*s)->Next(ctx_);
  ASSERT_TRUE(c.ok());
  // Text that came before the error event is still delivered; the failure shows only on the next
  // read.
  EXPECT_EQ(c->delta, "Partial");
  c = (*s)->Next(ctx_);
  EXPECT_EQ(c.error().message(),
            "gemini: stream error: UNAVAILABLE: The model is overloaded. Please try again later.: "
            "chat: provider unavailable");
  EXPECT_TRUE(base::Is(c.error(), chat::ErrProviderUnavailable));
  // The failure is reported once, after which the stream is simply at its end. A caller has to act
  // on the first error, since later reads no longer tell it from a normal finish.
  EXPECT_TRUE(base::Is((*s)->Next(ctx_).error(), chat::ErrEOF));

  server_.Reply("POST", kStreamPath, {.status = 403, .body = "denied"});
  // A failed status is known before any event is read, so ChatStream itself fails and no stream is
  // handed out.
  EXPECT_TRUE(base::Is(NewProvider()->ChatStream(ctx_, Simple()).error(), chat::ErrAuthFailed));

  // The empty event gives no chunk, so the first read goes on past it and meets the broken
  // connection. Unlike the normal end in StreamEndsWithoutFinishReason, this must not turn into a
  // final chunk marked done.
  server_.Stream("POST", kStreamPath, {.chunks = {"data: {}\n\n"}, .end = StreamedReply::End::kAbort});
  s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok());
  c = (*s)->Next(ctx_);
  EXPECT_TRUE(base::Is(c.error(), base::ErrUnexpectedEOF)) << c.error().message();
  EXPECT_TRUE(c.error().message().starts_with("gemini: read stream: "));
}

}  // namespace
}  // namespace vantry::provider::gemini
