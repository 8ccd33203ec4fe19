// The responses wire API: input with replay of stored output items, the
// reply, the stream events, and the safe ends of failed or cut answers.
#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/testutil.h"
#include "vantry/provider/openai/openai.h"
#include "vantry/provider/openai/openai_internal.h"

namespace vantry::provider::openai {
namespace {

using base::testsupport::FakeHttpServer;

// The trailing slash lets tests append a bare file name to form the fixture path.
constexpr char kData[] = "vantry/provider/openai/testdata/";
// Replies for the tests that carry tools are registered here. DecodeFailures also compares a
// case's path with it to decide whether the request keeps its tools.
constexpr char kPath[] = "/v1/responses";

// gtest builds a new fixture object for each test, so every test starts with its own server and an
// empty request log. That is what lets a test check that nothing was sent at all.
class ResponsesTest : public ::testing::Test {
 protected:
  // Points a provider at this test's server. Replies may be registered before or after this call,
  // and the tests do both.
  std::unique_ptr<Provider> NewProvider() { return *New({.api_key = "sk", .base_url = server_.url()}); }

  // The shared request is built to show what the responses API leaves out. The temperature and the
  // stop word have no place in the expected body, and the schema's top-level anyOf makes it shrink
  // to {"type":"object"}. The tool also picks the endpoint: a test that clears the tools is sent
  // to chat completions instead. Message indexes in expected errors count from this list, with
  // system at 0 and user at 1, so an appended message is 2.
  static chat::Request Reasoning() {
    return chat::Request{.model = "gpt-5.5",
                         .messages = {{.role = "system", .content = "sys"}, {.role = "user", .content = "weather?"}},
                         .max_tokens = 50,
                         .temperature = 0.2f,
                         .stop = {"x"},
                         .tools = {{.name = "get_weather",
                                    .description = "Weather",
                                    .parameters = R"({"type":"object","required":["city"],"anyOf":[{}]})"}}};
  }
  // The request log grows over a whole test, so tests read back() for the latest request and at(0)
  // for the first.
  FakeHttpServer server_;
};

// Two steps: the first reply's output items come back in place of the
// assistant turn.
TEST_F(ResponsesTest, ReplaysOutputItems) {
  // Registered once, this reply answers the first turn and both replay turns below.
  server_.Reply("POST", kPath, {.body = testutil::Fixture(std::string(kData) + "responses_reply.json")});
  std::unique_ptr<Provider> p = NewProvider();
  chat::Request req = Reasoning();
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The body is compared byte for byte, so the sorted key order is part of the expectation. The
  // system message stays an ordinary input item, and max_tokens travels as max_output_tokens.
  EXPECT_EQ(server_.Requests().at(0).body,
            R"({"input":[{"content":[{"text":"sys","type":"input_text"}],"role":"system"},)"
            R"({"content":[{"text":"weather?","type":"input_text"}],"role":"user"}],)"
            R"("max_output_tokens":50,"model":"gpt-5.5","stream":false,)"
            R"("tools":[{"description":"Weather","name":"get_weather","parameters":{"type":"object"},)"
            R"("strict":false,"type":"function"}]})");

  EXPECT_EQ(r->content, "Checking.");
  // Fatal on a mismatch, because the lines below index into the parts.
  ASSERT_EQ(r->parts->size(), 3u);
  EXPECT_EQ(std::get<chat::ReasoningPart>((*r->parts)[0]).text, "Need the weather.");
  // An empty text part keeps its place in the list, so position 1 is not where the visible
  // "Checking." is found. Code that walks the parts has to accept empty text.
  EXPECT_EQ(std::get<chat::TextPart>((*r->parts)[1]).text, "");
  EXPECT_EQ(r->tool_calls, (std::vector<chat::ToolCall>{{"call_w1", "get_weather", R"({"city":"Paris"})"}}));
  EXPECT_EQ(r->finish_reason, "tool_calls");
  // The total is 36 + 87 = 123; the 5 cached tokens are reported beside it and not added.
  EXPECT_EQ(r->usage, (chat::Usage{.prompt_tokens = 36, .completion_tokens = 87, .total_tokens = 123, .cached_tokens = 5}));
  // The at("openai") calls below would throw if the key were missing, so this has to stop the
  // test.
  ASSERT_EQ(r->provider_metadata.count("openai"), 1u);

  // The loop appends the answer with its metadata as options; the metadata
  // may also have travelled through JSON.
  base::Result<std::string> travelled = base::json::Marshal(r->provider_metadata.at("openai"));
  ASSERT_TRUE(travelled.ok());
  // The false pass hands back the value just as the reply delivered it, and the true pass hands
  // back parsed JSON. Both must produce the same bytes on the wire, so a conversation that was
  // saved and loaded replays like one kept in memory.
  for (bool through_json : {false, true}) {
    SCOPED_TRACE(through_json);
    chat::Request next = Reasoning();
    // The content is a marker: the stored items stand in for this turn, so the text would show up
    // in the body only if the replay were skipped.
    chat::Message assistant{.role = "assistant", .content = "not sent", .tool_calls = r->tool_calls};
    assistant.provider_options["openai"] =
        through_json ? chat::ProviderOption(nlohmann::json::parse(*travelled)) : r->provider_metadata.at("openai");
    next.messages.push_back(assistant);
    // Answers the call by the id the first reply gave it, which ties the result to the replayed
    // function call.
    next.messages.push_back({.role = "tool", .content = "sunny", .tool_call_id = "call_w1"});
    ASSERT_TRUE(p->Chat(base::Context::Background(), next).ok());
    EXPECT_EQ(server_.Requests().back().body,
              testutil::Fixture(std::string(kData) + "responses_replay_request.json"));
  }

  // Without tools the same conversation goes to chat completions, which sends
  // the assistant turn's own content.
  server_.Reply("POST", "/v1/chat/completions", {.body = R"({"choices":[]})"});
  // The model is unchanged, so clearing the tools is what moves this request to the other
  // endpoint.
  chat::Request plain = Reasoning();
  plain.tools.clear();
  plain.messages.push_back({.role = "assistant", .content = "own text"});
  // The metadata is attached on purpose: even with stored items at hand, the chat completions path
  // must send the message's own text.
  plain.messages.back().provider_options["openai"] = r->provider_metadata.at("openai");
  ASSERT_TRUE(p->Chat(base::Context::Background(), plain).ok());
  EXPECT_NE(server_.Requests().back().body.find(R"({"role":"assistant","content":"own text"})"), std::string::npos);
}

TEST_F(ResponsesTest, InputFailuresAndWarnings) {
  std::unique_ptr<Provider> p = NewProvider();
  chat::Request bad = Reasoning();
  chat::Message assistant{.role = "assistant"};
  // The first item is a proper object and the second is the number 5, so the error has to name
  // item 1, counted from zero, and not merely the list.
  assistant.provider_options["openai"] = nlohmann::json{{"response_output", {nlohmann::json{{"type", "x"}}, 5}}};
  bad.messages.push_back(assistant);
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "openai: assistant message at index 2: decode response output item 1: json: cannot unmarshal number into "
            "Go value of type map[string]interface {}");

  chat::Request choice = Reasoning();
  // Names no tool, which the type "tool" requires.
  choice.tool_choice = chat::ToolChoice{.type = "tool"};
  r = p->Chat(base::Context::Background(), choice);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "openai: tool_choice type=tool requires Name: chat: invalid request");
  // Covers both failures above: each is found while the input is built, before any request goes
  // out.
  EXPECT_TRUE(server_.Requests().empty());

  server_.Reply("POST", kPath, {.body = R"({"id":"r","output":[]})"});
  chat::Request req = Reasoning();
  req.tool_choice = chat::ToolChoice{.type = "tool", .name = "get_weather"};
  // The options are given here as a typed value, where other tests pass raw JSON under the same
  // key.
  req.provider_options["openai"] = chat::ProviderOption::Of(Options{.reasoning_effort = "high", .reasoning_summary = "auto"});
  // Replaces the shared messages with parts that are partly unsendable. An image with bytes but no
  // media type, and an image, reasoning and a file on the assistant turn, are each dropped with a
  // warning while the request still succeeds. Reasoning on the user turn is kept and goes out as
  // plain input text.
  req.messages = {{.role = "user",
                   .parts = chat::Parts{chat::ReasoningPart{.text = "r"}, chat::ImagePart{.data = {1}},
                                        chat::ImagePart{.url = "https://x/i.png"}}},
                  {.role = "assistant",
                   .parts = chat::Parts{chat::TextPart{.text = "a"}, chat::ImagePart{.url = "u"},
                                        chat::ReasoningPart{.text = "r"}, chat::FilePart{}},
                   .tool_calls = {{.name = "get_weather", .arguments = "{}"}}}};
  r = p->Chat(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Text is input_text on the user turn but output_text on the assistant turn. The tool call
  // becomes an item of its own after the message, and since it has no id it gets call_0 from its
  // position.
  EXPECT_EQ(server_.Requests().back().body,
            R"({"input":[{"content":[{"text":"r","type":"input_text"},{"image_url":"https://x/i.png","type":"input_image"}],"role":"user"},)"
            R"({"content":[{"text":"a","type":"output_text"}],"role":"assistant"},)"
            R"({"arguments":"{}","call_id":"call_0","name":"get_weather","type":"function_call"}],)"
            R"("max_output_tokens":50,"model":"gpt-5.5","reasoning":{"effort":"high","summary":"auto"},"stream":false,)"
            R"("tool_choice":{"name":"get_weather","type":"function"},)"
            R"("tools":[{"description":"Weather","name":"get_weather","parameters":{"type":"object"},)"
            R"("strict":false,"type":"function"}]})");
  // The comparison includes the order: the user turn's warning first, then the assistant's in the
  // order of its parts.
  std::vector<chat::Warning> want = {
      {"openai: ImagePart Data requires MediaType", "invalid-content"},
      {"openai: ImagePart on assistant Responses input dropped", "unsupported-content"},
      {"openai: ReasoningPart on assistant input dropped; Responses reasoning replay requires encrypted content",
       "unsupported-content"},
      {"openai: FilePart not supported by current models", "unsupported-content"},
  };
  EXPECT_EQ(r->warnings, want);
  // The reply has neither a status nor output items, so there is no finish reason to report and
  // nothing to store for a replay.
  EXPECT_EQ(r->finish_reason, "");
  EXPECT_TRUE(r->provider_metadata.empty());
}

// Decoding failures name the record type as Go does, package included.
TEST_F(ResponsesTest, DecodeFailures) {
  // The path selects the wire API under test, and the want text is the whole error message.
  struct Case {
    std::string path;
    std::string body;
    std::string want;
  };
  // The cases go from the outside in: a body of the wrong type, a wrong field, a wrong output
  // item, and a field nested below a list. Output items are decoded one at a time, so
  // {"type":"message"} passes and the 5 after it is reported as item 1. The nested field is named
  // by its path, choices.message.role, without a list index.
  std::vector<Case> cases = {
      {kPath, "[]",
       "openai: decode responses api response: json: cannot unmarshal array into Go value of type "
       "openai.responsesResponse"},
      {kPath, R"({"usage":"x"})",
       "openai: decode responses api response: json: cannot unmarshal string into Go struct field "
       "responsesResponse.usage of type openai.responsesUsage"},
      {kPath, R"({"output":[{"type":"message"},5]})",
       "openai: decode responses output item 1: json: cannot unmarshal number into Go value of type "
       "openai.responsesOutputItem"},
      {"/v1/chat/completions", R"({"choices":[{"message":{"role":5}}]})",
       "openai: decode chat completions response: json: cannot unmarshal number into Go struct field "
       "chatCompletionsMessage.choices.message.role of type string"},
  };
  std::unique_ptr<Provider> p = NewProvider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A later registration for the same path takes over from the earlier one, which three of the
    // cases rely on.
    server_.Reply("POST", c.path, {.body = c.body});
    chat::Request req = Reasoning();
    // Without tools the request goes to chat completions, where this case's reply is waiting.
    if (c.path != kPath) req.tools.clear();
    base::Result<chat::Response> r = p->Chat(base::Context::Background(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }

  // Stored items that are not a list of objects fail before anything is sent.
  std::size_t sent = server_.Requests().size();
  chat::Request req = Reasoning();
  req.messages.push_back({.role = "assistant"});
  req.messages.back().provider_options["openai"] = nlohmann::json("items");
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "openai: assistant message at index 2: chat.ProviderOptionsFor[openai.openaiMessageOptions]: unmarshal: "
            "json: cannot unmarshal string into Go value of type openai.openaiMessageOptions");
  EXPECT_EQ(server_.Requests().size(), sent);
}

// Text that is not a JSON object comes back untouched, whether it is empty, null, a list or
// broken. An object is written again with sorted keys and no spaces, so [1, 2] becomes [1,2]. A
// top-level required list survives alone, as in the fifth case, but goes together with oneOf in
// the sixth, leaving {"type":"object"}.
TEST(SanitiseResponsesSchema, Table) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"null", "null"},
      {"[1]", "[1]"},
      {"{bad", "{bad"},
      {R"({"type":"object","required":["a"]})", R"({"required":["a"],"type":"object"})"},
      {R"({"oneOf":[{}],"required":["a"],"type":"object"})", R"({"type":"object"})"},
      {R"({"properties":{"a":{"enum":[1, 2]}}, "type":"object"})", R"({"properties":{"a":{"enum":[1,2]}},"type":"object"})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitiseResponsesSchema(in), want) << in;
}

// An answer cut at the token limit is still a success and keeps its partial text. The finish
// reason "length" is how a caller can tell it from a complete answer.
TEST_F(ResponsesTest, IncompleteReplyIsNotAStop) {
  server_.Reply("POST", kPath,
                {.body = R"({"id":"r","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
                         R"("output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"par"}]}]})"});
  base::Result<chat::Response> r = NewProvider()->Chat(base::Context::Background(), Reasoning());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->content, "par");
  EXPECT_EQ(r->finish_reason, "length");
}

TEST_F(ResponsesTest, Streams) {
  server_.Stream("POST", kPath, {.chunks = testutil::Lines(testutil::Fixture(std::string(kData) + "responses_stream.sse"))});
  // The provider is a temporary that is destroyed at the end of this statement, so the stream has
  // to stay usable without it.
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(base::Context::Background(), Reasoning());
  ASSERT_TRUE(s.ok()) << s.error().message();
  testutil::Drained d = testutil::Drain(**s);
  EXPECT_TRUE(base::Is(d.end, chat::ErrEOF)) << d.end.message();
  // Three chunks of tool call pieces, one of text and the final one; the fixed indexes below
  // depend on this count.
  ASSERT_EQ(d.chunks.size(), 5u);
  std::vector<chat::ToolCallDelta> deltas;
  // A chunk holds a list of deltas, so the lists are joined in arrival order before the arguments
  // are assembled.
  for (int i = 0; i < 3; ++i) deltas.insert(deltas.end(), d.chunks[i].tool_call_deltas.begin(), d.chunks[i].tool_call_deltas.end());
  // The argument events name only the item; the call keeps the id it was
  // added with, which is what the next request must answer.
  for (const chat::ToolCallDelta& delta : deltas) EXPECT_EQ(delta.id, "call_w1");
  EXPECT_EQ(chat::AssembleToolCalls(deltas),
            (std::vector<chat::ToolCall>{{"call_w1", "get_weather", R"({"city":"Paris"})"}}));
  // A delta of only whitespace is still text and must not be skipped as empty.
  EXPECT_EQ(d.chunks[3].delta, "\n");
  // Finish reason, usage and metadata are all read from the chunk marked done, so a reader that
  // stops before it misses them.
  const chat::Chunk& last = d.chunks[4];
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.finish_reason, "stop");
  EXPECT_EQ(last.usage, (chat::Usage{.prompt_tokens = 10, .completion_tokens = 5, .total_tokens = 15}));
  EXPECT_EQ(last.provider_metadata.count("openai"), 1u);
  (*s)->Close();
}

// Two calls streamed side by side: each argument event takes the call id of
// its own item; one for an item never added carries no id rather than the
// item's.
TEST_F(ResponsesTest, StreamedCallsKeepTheirCallIDs) {
  // Builds one server-sent event announcing a call. The blank line at the end closes the event,
  // and the item id and the call id differ so that a mix-up shows.
  auto added = [](int index, const std::string& item, const std::string& call) {
    return "data: {\"type\":\"response.output_item.added\",\"output_index\":" + std::to_string(index) +
           ",\"item\":{\"id\":\"" + item + "\",\"type\":\"function_call\",\"call_id\":\"" + call +
           "\",\"name\":\"f\"}}\n\n";
  };
  // Carries the item id but no call id, so the stream must remember the pairing from the added
  // event.
  auto args = [](int index, const std::string& item, const std::string& delta) {
    return "data: {\"type\":\"response.function_call_arguments.delta\",\"output_index\":" +
           std::to_string(index) + ",\"item_id\":\"" + item + "\",\"delta\":\"" + delta + "\"}\n\n";
  };
  // The second call's arguments arrive first and whole, the first call's come in two pieces, and
  // fc_9 was never announced.
  server_.Stream("POST", kPath,
                 {.chunks = {added(1, "fc_1", "call_A"), added(2, "fc_2", "call_B"), args(2, "fc_2", "{}"),
                             args(1, "fc_1", "{"), args(1, "fc_1", "}"), args(3, "fc_9", "{}")}});
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(base::Context::Background(), Reasoning());
  ASSERT_TRUE(s.ok()) << s.error().message();
  testutil::Drained d = testutil::Drain(**s);
  std::vector<chat::ToolCallDelta> deltas;
  for (const chat::Chunk& c : d.chunks) deltas.insert(deltas.end(), c.tool_call_deltas.begin(), c.tool_call_deltas.end());
  // One delta for each of the two added events, at positions 0 and 1, then one for each of the
  // four argument events.
  ASSERT_EQ(deltas.size(), 6u);
  EXPECT_EQ(deltas[2].id, "call_B");
  EXPECT_EQ(deltas[3].id, "call_A");
  EXPECT_EQ(deltas[4].id, "call_A");
  EXPECT_EQ(deltas[5].id, "");
  // Pieces are joined by output index, not by arrival: "{" and "}" at index 1 give "{}" for
  // call_A, which comes before call_B although its arguments ended later. The unannounced call at
  // index 3 has no id of its own, so assembly names it call_3 and leaves its name empty.
  EXPECT_EQ(chat::AssembleToolCalls(deltas),
            (std::vector<chat::ToolCall>{{"call_A", "f", "{}"}, {"call_B", "f", "{}"}, {"call_3", "", "{}"}}));
  (*s)->Close();
}

// An event that cannot be read fails its own Next only; after Close every
// Next ends the stream, unless the context has ended.
TEST_F(ResponsesTest, BadEventAndClose) {
  // The first delta is a list where a string belongs; the second is well formed and shows that
  // reading goes on.
  server_.Stream("POST", kPath,
                 {.chunks = {"data: {\"type\":\"response.output_text.delta\",\"delta\":[1]}\n\n",
                             "data: {\"type\":\"response.output_text.delta\",\"delta\":\"ok\"}\n\n"}});
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(base::Context::Background(), Reasoning());
  ASSERT_TRUE(s.ok());
  base::Result<chat::Chunk> c = (*s)->Next(base::Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "openai: decode responses stream event: json: cannot unmarshal array into Go struct field "
            "responsesStreamEvent.delta of type string");
  // Same stream, next event: the decoding error has not ended it.
  c = (*s)->Next(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->delta, "ok");

  // Closed before the server's events reached a finishing one, so the end reported below comes
  // from Close.
  EXPECT_TRUE((*s)->Close().ok());
  EXPECT_TRUE(base::Is((*s)->Next(base::Context::Background()).error(), chat::ErrEOF));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The stream is closed and the context is canceled, and the cancellation is what gets reported.
  // A caller can thus tell its own cancel from a normal end.
  c = (*s)->Next(ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().message();
}

// An event that reports a failure or a cut ends the stream for good, unlike an unreadable event,
// which costs one Next. Text sent before it is still delivered.
TEST_F(ResponsesTest, StreamFailuresAndCutAnswers) {
  struct Case {
    std::string name;
    std::string event;
    std::string error;         // empty: a normal end
    // Compared only when the stream ends normally, so the failing cases leave it empty.
    std::string finish_reason;
  };
  // The message sits inside response.error in the first case and at the top level in the second,
  // yet both give the same form of error, without the code. The two incomplete cases differ in
  // their reason, which maps max_output_tokens to "length" and keeps content_filter as it is.
  std::vector<Case> cases = {
      {"failed",
       R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"The model crashed"}}})",
       "openai: stream error: The model crashed: chat: provider unavailable", ""},
      {"error", R"({"type":"error","code":"ERR_SOMETHING","message":"Something went wrong","param":null})",
       "openai: stream error: Something went wrong: chat: provider unavailable", ""},
      {"incomplete",
       R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[]}})",
       "", "length"},
      {"filtered",
       R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"content_filter"}}})",
       "", "content_filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text after the case's event must never be seen: the chunk counts below would be one
    // higher if reading went on.
    server_.Stream("POST", kPath,
                   {.chunks = {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"par\"}\n\n",
                               "data: " + c.event + "\n\n",
                               "data: {\"type\":\"response.output_text.delta\",\"delta\":\"never\"}\n\n"}});
    base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(base::Context::Background(), Reasoning());
    ASSERT_TRUE(s.ok());
    testutil::Drained d = testutil::Drain(**s);
    if (c.error.empty()) {
      EXPECT_TRUE(base::Is(d.end, chat::ErrEOF)) << d.end.message();
      // The partial text "par", then the done chunk made from the incomplete event.
      ASSERT_EQ(d.chunks.size(), 2u);
      EXPECT_TRUE(d.chunks[1].done);
      EXPECT_EQ(d.chunks[1].finish_reason, c.finish_reason);
    } else {
      // Only the partial text arrives as a chunk; the failure is returned as the error that ends
      // the drain.
      ASSERT_EQ(d.chunks.size(), 1u);
      EXPECT_EQ(d.end.message(), c.error);
      EXPECT_TRUE(base::Is(d.end, chat::ErrProviderUnavailable));
      // The failure is reported once, and a reader that calls again gets the ordinary end.
      EXPECT_TRUE(base::Is((*s)->Next(base::Context::Background()).error(), chat::ErrEOF));
    }
    (*s)->Close();
  }
}

}  // namespace
}  // namespace vantry::provider::openai
