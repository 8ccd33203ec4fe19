/*
 * Runs the Cohere adapter against a local fake HTTP server and checks both directions: the exact
 * body and headers the server recorded, and the records or errors the caller gets back. A test
 * first tells the server what to answer, then makes a call through a newly built Provider, then
 * looks at the result and at the recorded requests. Larger bodies come from golden files, small
 * ones stand in the tests. Chat, streaming, embeddings and reranking are covered, and the failures
 * that Embed and Rerank share run through one table of operations.
 */
#include "vantry/provider/cohere/cohere.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/golden.h"
#include "vantry/provider/common/testutil.h"

namespace vantry::provider::cohere {
namespace {

using base::testsupport::FakeHttpServer;
using testutil::Compact;
using testutil::User;
using base::testsupport::ReadGoldenFile;
using base::testsupport::StreamedReply;

// Names are relative to this adapter's testdata directory, so the tests give the bare file name.
std::string Fixture(const std::string& name) {
  return ReadGoldenFile("vantry/provider/cohere/testdata/" + name);
}


// GoogleTest builds a new fixture object for every test, so each one starts with its own server
// and no recorded requests. The checks that exactly one request arrived depend on this.
class CohereTest : public ::testing::Test {
 protected:
  std::unique_ptr<Provider> NewProvider(std::string key = "co-test", std::string base_url = "") {
    // The default root ends in a slash on purpose: the recorded path /v1/chat then shows that the
    // adapter removes it, as the result would otherwise have two slashes.
    if (base_url.empty()) base_url = server_.url() + "/v1/";
    base::Result<std::unique_ptr<Provider>> p = New({.api_key = std::move(key), .base_url = std::move(base_url)});
    // A function that returns a value cannot use ASSERT_TRUE, which returns without one, so a
    // failure is only recorded here.
    EXPECT_TRUE(p.ok());
    return std::move(*p);
  }
  chat::Request Simple() { return {.model = "command-r", .messages = {User("hi")}}; }

  // The body the server received for `req`, or the error's text.
  std::string SentBody(const chat::Request& req) {
    // The answer must be in place before the call. Its content hardly matters, since the callers
    // of SentBody look only at what was sent.
    server_.Reply("POST", "/v1/chat", {.body = R"({"text":"ok","finish_reason":"COMPLETE"})"});
    base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, req);
    // Folding the error into the string lets one comparison cover both outcomes; the "error: "
    // prefix cannot be confused with a JSON body.
    if (!resp.ok()) return "error: " + resp.error().message();
    // The server keeps all requests of a test, so the latest one belongs to this call.
    return server_.Requests().back().body;
  }

  FakeHttpServer server_;
  base::Context ctx_ = base::Context::Background();
};

// Plays two rounds of tool use. Both assistant turns use the id call_0, with the status "late" in
// the first and "lost" in the second, so the outputs come out right only if each is matched with
// the turn before it. The first output has turns after it and belongs in the history; the last two
// end the conversation and become the request's own tool results. They also cover an output that
// is not an object ("0" and "noon") and a call with empty arguments.
TEST_F(CohereTest, ToolUseFollowsTheVendorsV1Shape) {
  chat::Request req{
      .model = "command-r-plus-08-2024",
      .messages = {{.role = "system", .content = "You are an analyst."},
                   User("How many orders shipped late, and what time is it?"),
                   {.role = "assistant", .content = "I will look that up.",
                    .tool_calls = {{.id = "call_0", .name = "query_orders", .arguments = R"({"status": "late"})"}}},
                   {.role = "tool", .content = R"({"count": 3})", .name = "query_orders", .tool_call_id = "call_0"},
                   {.role = "assistant",
                    .tool_calls = {{.id = "call_0", .name = "query_orders", .arguments = R"({"status": "lost"})"},
                                   {.id = "call_1", .name = "get_time", .arguments = ""}}},
                   {.role = "tool", .content = "0", .name = "query_orders", .tool_call_id = "call_0"},
                   {.role = "tool", .content = "noon", .name = "get_time", .tool_call_id = "call_1"}},
      .max_tokens = 300,
      .temperature = 0.3F,
      .top_p = 0.75F,
      .stop = {"ignored"},
      .tools = {{.name = "get_time"},
                {.name = "query_orders",
                 .description = "Look up orders in the warehouse database.",
                 .parameters = R"({"type":"object","properties":{"week":{"type":"integer"},)"
                               R"("status":{"type":"string","description":"Order status"}},"required":["status"]})"}},
      .tool_choice = chat::ToolChoice{.type = "none"},
  };
  server_.Reply("POST", "/v1/chat", {.body = Fixture("chat_reply_tool_calls.json")});
  base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  std::vector<base::testsupport::RecordedRequest> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/chat");
  // A comparison of text, not of parsed values, so the order of members counts. The schema lists
  // week before status, while the adapter sorts them by name.
  EXPECT_EQ(got[0].body, Compact(Fixture("chat_request_tool_results.json")));
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer co-test");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");

  EXPECT_EQ(resp->id, "64d3e2b6-8e1a-4c1f-9f55-2c7e54e3e8a1");
  // Comes from the request, not from the reply.
  EXPECT_EQ(resp->model, "command-r-plus-08-2024");
  EXPECT_EQ(resp->content, "I will look that up.");
  ASSERT_EQ(resp->parts->size(), 1u);
  ASSERT_EQ(resp->tool_calls.size(), 2u);
  // Made by the adapter from the position of the call; the vendor's calls have no ids.
  EXPECT_EQ(resp->tool_calls[0].id, "call_0");
  // The space after the colon shows that the arguments are passed on as raw text and not encoded
  // anew.
  EXPECT_EQ(resp->tool_calls[0].arguments, R"({"status": "late"})");
  EXPECT_EQ(resp->tool_calls[1].id, "call_1");
  EXPECT_EQ(resp->finish_reason, "tool_calls");
  EXPECT_EQ(resp->usage.prompt_tokens, 950);
  // With 950 prompt tokens this total leaves 30 for the completion, so the sum is checked along
  // with the input count.
  EXPECT_EQ(resp->usage.total_tokens, 980);
}

// Checks which turn becomes the message, how roles are renamed, and which requests are refused
// before anything is sent.
TEST_F(CohereTest, MessageAndHistory) {
  chat::Request req{.model = "m",
                    .messages = {{.role = "system", .content = "S"}, User("U1"),
                                 {.role = "assistant", .content = "A1"},
                                 {.role = "user", .parts = chat::Parts{chat::ImagePart{.url = "i"}, chat::TextPart{"U2"}}},
                                 {.role = "assistant", .content = "A2"},
                                 {.role = "other", .content = "O"}}};
  // U2 is the last turn whose role is user, so it is the message although two turns follow it. Its
  // image part leaves no trace in the text. The role "other" is sent as USER but was not
  // considered for the message, because the choice is made on the original role.
  EXPECT_EQ(SentBody(req),
            R"({"message":"U2","chat_history":[{"role":"SYSTEM","message":"S"},{"role":"USER","message":"U1"},)"
            R"({"role":"CHATBOT","message":"A1"},{"role":"CHATBOT","message":"A2"},{"role":"USER","message":"O"}],)"
            R"("model":"m","stream":false})");
  // A tool answer to a call the history does not hold keeps the tool's name.
  req.messages = {User("q"), {.role = "tool", .content = "[1]", .name = "f", .tool_call_id = "x"}, User("again")};
  // The tool turn is followed by a user turn, so it goes into the history. No assistant turn
  // exists to hold the id x, which leaves the name f with empty parameters. The output [1] is
  // valid JSON but not an object and is therefore wrapped as a string.
  EXPECT_EQ(SentBody(req),
            R"({"message":"again","chat_history":[{"role":"USER","message":"q"},)"
            R"({"role":"TOOL","tool_results":[{"call":{"name":"f","parameters":{}},"outputs":[{"output":"[1]"}]}]}],)"
            R"("model":"m","stream":false})");

  // The model is checked first, then the messages, then the presence of a user turn; each request
  // here passes the earlier checks and fails at the next.
  EXPECT_EQ(SentBody({.messages = {User("u")}}), "error: cohere: model is required: chat: invalid request");
  EXPECT_EQ(SentBody({.model = "m"}), "error: cohere: at least one message is required: chat: invalid request");
  EXPECT_EQ(SentBody({.model = "m", .messages = {{.role = "system", .content = "s"}}}),
            "error: cohere: at least one user message is required: chat: invalid request");
  // The schema is a lone brace. The parser's message appears behind the same prefix as any other
  // failure to encode the body.
  EXPECT_EQ(SentBody({.model = "m", .messages = {User("u")}, .tools = {{.name = "f", .parameters = "{"}}}),
            "error: cohere: http do: cohere: marshal request: unexpected end of JSON input");
}

// Goes through the finish reasons and token counts of plain replies.
TEST_F(CohereTest, Replies) {
  struct Case {
    const char* body;
    const char* finish;
    // The expected total_tokens; 0 stands for a reply without counts.
    std::int64_t total;
  };
  for (const Case& c :
       {// A generation the vendor could not complete never reads as a normal stop.
        // The bodies with tool calls show the order of precedence: calls override ERROR and
        // ERROR_TOXIC, but MAX_TOKENS stays "length". The billed units 3 and 4 add up to 7, which
        // also shows that they are used when the tokens member is absent.
        Case{R"({"text":"x","finish_reason":"ERROR"})", "error", 0},
        Case{R"({"text":"x","finish_reason":"ERROR_TOXIC"})", "content_filter", 0},
        Case{R"({"text":"x","finish_reason":"ERROR_LIMIT"})", "length", 0},
        Case{R"({"finish_reason":"ERROR_TOXIC","tool_calls":[{"name":"f"}]})", "tool_calls", 0},
        Case{R"({"finish_reason":"ERROR","tool_calls":[{"name":"f"}]})", "tool_calls", 0},
        Case{R"({"finish_reason":"MAX_TOKENS","tool_calls":[{"name":"f"}]})", "length", 0},
        Case{R"({"finish_reason":"MAX_TOKENS","meta":{"billed_units":{"input_tokens":3,"output_tokens":4}}})", "length",
             7},
        Case{R"({"finish_reason":"USER_CANCEL"})", "user_cancel", 0},
        // Absurd counts saturate instead of overflowing.
        Case{R"({"meta":{"tokens":{"input_tokens":9223372036854775807,"output_tokens":5}}})", "",
             std::numeric_limits<std::int64_t>::max()}}) {
    SCOPED_TRACE(c.body);
    server_.Reply("POST", "/v1/chat", {.body = c.body});
    base::Result<chat::Response> resp = NewProvider()->Chat(ctx_, Simple());
    // ASSERT stops here on an error, as reading a failed result in the next lines would make no
    // sense.
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->finish_reason, c.finish);
    EXPECT_EQ(resp->usage.total_tokens, c.total);
  }
}

// Covers what can go wrong between sending and decoding: error statuses, a bad header, a reply
// that is cut off and one that is too slow.
TEST_F(CohereTest, StatusesAndTransport) {
  struct Case {
    int status;
    std::string body;
    const base::Sentinel* want;
  };
  // Status 400 appears twice because its sentinel depends on the body: a message about the context
  // length gives ErrContextLength, any other gives ErrInvalidRequest. For the remaining statuses
  // the code alone decides, and empty bodies are enough.
  for (const Case& c : {Case{400, Fixture("error_context_length.json"), &chat::ErrContextLength},
                        Case{400, R"({"message":"invalid request: message must not be empty"})", &chat::ErrInvalidRequest},
                        Case{401, R"({"message":"invalid api token"})", &chat::ErrAuthFailed},
                        Case{403, "", &chat::ErrAuthFailed},
                        Case{429, "", &chat::ErrRateLimited},
                        Case{503, "", &chat::ErrProviderUnavailable}}) {
    SCOPED_TRACE(c.status);
    server_.Reply("POST", "/v1/chat", {.status = c.status, .body = c.body});
    base::Error err = NewProvider()->Chat(ctx_, Simple()).error();
    EXPECT_TRUE(base::Is(err, *c.want)) << err.message();
  }
  // A line break in the key cannot be put into the Authorization header. The provider is still
  // created, and the error appears with the first call, worded as a failure to send.
  base::Error err = NewProvider("k\r\n")->Chat(ctx_, Simple()).error();
  EXPECT_TRUE(base::Is(err, base::ErrInvalidHeader)) << err.message();
  EXPECT_TRUE(err.message().starts_with("cohere: http do: "));

  // The server promises 50 bytes, sends 11 and drops the connection, so the client must notice the
  // missing rest instead of decoding what it has.
  server_.Stream("POST", "/v1/chat", {.chunks = {R"({"text":"cu)"}, .end = StreamedReply::End::kAbort,
                                      .content_length = 50});
  err = NewProvider()->Chat(ctx_, Simple()).error();
  EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF)) << err.message();

  // The second chunk is held back, so the reply has started but cannot finish. The 200 millisecond
  // limit then expires while the body is being read, which shows that the context covers reading
  // as well as connecting.
  server_.Stream("POST", "/v1/chat", {.chunks = {R"({"text":)", R"("x"})"}, .hold_before = 1});
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(200));
  err = NewProvider()->Chat(short_ctx, Simple()).error();
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.message();
  // Lets the held reply go, so that the server is not left waiting when the test ends.
  server_.Release();

  // A missing key is found by New itself, before there is a provider to call.
  EXPECT_EQ(New({}).error().message(), "cohere: APIKey is required: chat: invalid request");
}

// Reads a complete recorded stream and checks each of its chunks.
TEST_F(CohereTest, Stream) {
  server_.Stream("POST", "/v1/chat", {.chunks = {Fixture("stream.jsonl")}});
  // The provider is a temporary and is gone after this statement, so the reads below also show
  // that a stream does not need its provider to stay alive.
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The plain calls above send false in this member; only ChatStream sets it to true.
  EXPECT_EQ(base::json::Parse(server_.Requests()[0].body)->root().Find("stream")->raw(), "true");
  std::vector<chat::Chunk> chunks;
  // Reads until the first error, which has to be the regular end of the stream and not a failure.
  for (;;) {
    base::Result<chat::Chunk> c = (*s)->Next(ctx_);
    if (!c.ok()) {
      EXPECT_TRUE(base::Is(c.error(), chat::ErrEOF)) << c.error().message();
      break;
    }
    chunks.push_back(*c);
  }
  // The exact count matters: it proves that stream-start gives a chunk and that the end gives just
  // one, not a second from the end of the body.
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].role, "");  // stream-start: an empty chunk, not a skip
  EXPECT_EQ(chunks[1].delta, "The");
  EXPECT_EQ(chunks[2].delta, " answer");
  ASSERT_EQ(chunks[3].tool_call_deltas.size(), 2u);
  // The second call of the event has index 1, its position within that event.
  EXPECT_EQ(chunks[3].tool_call_deltas[1].index, 1);
  // Streamed calls carry no id, unlike those of a plain reply, which ReadAnswer numbers.
  EXPECT_EQ(chunks[3].tool_call_deltas[1].id, "");
  EXPECT_EQ(chunks[3].tool_call_deltas[1].args_delta, "{}");
  EXPECT_TRUE(chunks[4].done);
  EXPECT_EQ(chunks[4].finish_reason, "stop");
  EXPECT_EQ(chunks[4].usage->total_tokens, 7);
  // Close returns an error that converts to false when there is none. The repeated call checks
  // that closing twice does no harm.
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->Close());
}

// Covers a damaged line and a body that stops without a stream-end event.
TEST_F(CohereTest, StreamEndsWithoutStreamEnd) {
  server_.Stream("POST", "/v1/chat", {.chunks = {"{oops\n", "{\"event_type\":\"text-generation\",\"text\":\"a\"}\n"}});
  base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, Simple());
  ASSERT_TRUE(s.ok());
  // The line starts with a brace, so it is taken for an event and fails in the decoder; a line
  // without one would have been passed over.
  EXPECT_TRUE((*s)->Next(ctx_).error().message().starts_with("cohere: decode stream event: "));
  // The error concerned one line only, and the next read delivers the event after it.
  EXPECT_EQ((*s)->Next(ctx_)->delta, "a");
  base::Result<chat::Chunk> last = (*s)->Next(ctx_);
  ASSERT_TRUE(last.ok());
  // With no final event the adapter closes the stream with its own chunk, which is done but has no
  // role and no usage. Only the read after that reports the end.
  EXPECT_TRUE(last->done);
  EXPECT_EQ(last->role, "");
  EXPECT_FALSE(last->usage.has_value());
  EXPECT_TRUE(base::Is((*s)->Next(ctx_).error(), chat::ErrEOF));

  // A failed status is reported by ChatStream itself, so no stream is handed out and no Next is
  // needed to see it.
  server_.Reply("POST", "/v1/chat", {.status = 401, .body = "no"});
  EXPECT_TRUE(base::Is(NewProvider()->ChatStream(ctx_, Simple()).error(), chat::ErrAuthFailed));
}

// The streamed counterpart of the error words in Replies: the last chunk must not look like a
// normal stop.
TEST_F(CohereTest, StreamEndOfAFailedGeneration) {
  for (const auto& [vendor, want] : std::vector<std::pair<std::string, std::string>>{
           {"ERROR", "error"}, {"ERROR_TOXIC", "content_filter"}, {"ERROR_LIMIT", "length"}}) {
    SCOPED_TRACE(vendor);
    // Each event needs its own line break, which a raw string would not turn into one; hence the
    // separately appended "\n". The first literal is made a std::string so that + can join the
    // two.
    server_.Stream("POST", "/v1/chat",
                   {.chunks = {std::string(R"({"event_type":"text-generation","text":"a"})") + "\n",
                               R"({"event_type":"stream-end","finish_reason":")" + vendor + "\"}\n"}});
    base::Result<std::unique_ptr<chat::Stream>> s = NewProvider()->ChatStream(ctx_, Simple());
    ASSERT_TRUE(s.ok()) << s.error().message();
    testutil::Drained d = testutil::Drain(**s);
    EXPECT_TRUE(base::Is(d.end, chat::ErrEOF)) << d.end.message();
    // Guards the calls to back() below, which are undefined on an empty vector.
    ASSERT_FALSE(d.chunks.empty());
    EXPECT_TRUE(d.chunks.back().done);
    EXPECT_EQ(d.chunks.back().finish_reason, want);
  }
}

embed::Request EmbedRequest() { return {.model = "embed-english-v3.0", .inputs = {"hello", "goodbye"}}; }

// Has three documents, so indexes 0 to 2 are valid, and RerankTopNAndIndexes counts on 3 being the
// first one outside. The texts must also agree with rerank_request.json.
rerank::Request RerankRequest() {
  return {.model = "rerank-english-v3.0",
          .query = "What is the capital of the United States?",
          .documents = {"Carson City is the capital city of the American state of Nevada.",
                        "The Commonwealth of the Northern Mariana Islands is a group of islands in the Pacific "
                        "Ocean. Its capital is Saipan.",
                        "Washington, D.C. is the capital of the United States. It is a federal district."},
          .top_n = 3};
}

// Checks the embed request against its golden file, and the reply's vectors and counts.
TEST_F(CohereTest, EmbedFollowsTheVendorsV1Shape) {
  server_.Reply("POST", "/v1/embed", {.body = Fixture("embed_reply.json")});
  base::Result<embed::Response> resp = NewProvider()->Embed(ctx_, EmbedRequest());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  std::vector<base::testsupport::RecordedRequest> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, Compact(Fixture("embed_request.json")));
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer co-test");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // An empty value means that the header was not sent; the adapter sends only the two above.
  EXPECT_EQ(got[0].Header("Accept"), "");

  EXPECT_EQ(resp->model, "embed-english-v3.0");
  ASSERT_EQ(resp->embeddings.size(), 2u);
  EXPECT_EQ(resp->embeddings[0].index, 0);
  // Compared exactly, without a tolerance. The literals are floats like the decoded values, so
  // both sides are rounded in the same way.
  EXPECT_EQ(resp->embeddings[0].vector, (std::vector<float>{0.016296387F, -0.008354187F, -0.04699707F}));
  EXPECT_EQ(resp->embeddings[1].index, 1);
  EXPECT_EQ(resp->embeddings[1].vector, (std::vector<float>{0.0018510818F, 0.029434204F, -0.03213501F}));
  EXPECT_EQ(resp->usage, (embed::Usage{.prompt_tokens = 2, .total_tokens = 2}));
}

// Covers replies of unusual shape that are still accepted, and one that is not.
TEST_F(CohereTest, EmbedReplies) {
  struct Case {
    const char* body;
    std::size_t vectors;
    std::int64_t tokens;
  };
  // Any number of vectors is taken by position, whatever the input count.
  for (const Case& c : {Case{R"({"embeddings":[[1]]})", 1, 0},
                        Case{R"({"embeddings":[[1],[2],[]],"meta":{"api_version":{"version":"1"}}})", 3, 0},
                        Case{R"({"meta":{"billed_units":{"input_tokens":7,"output_tokens":9}}} trailing)", 0, 7}}) {
    SCOPED_TRACE(c.body);
    server_.Reply("POST", "/v1/embed", {.body = c.body});
    base::Result<embed::Response> resp = NewProvider()->Embed(ctx_, EmbedRequest());
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    ASSERT_EQ(resp->embeddings.size(), c.vectors);
    for (std::size_t i = 0; i < c.vectors; ++i) EXPECT_EQ(resp->embeddings[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(resp->usage, (embed::Usage{.prompt_tokens = c.tokens, .total_tokens = c.tokens}));
  }
  // A string where a number belongs fails the whole call instead of giving a vector with a gap.
  server_.Reply("POST", "/v1/embed", {.body = R"({"embeddings":[["x"]]})"});
  base::Error err = NewProvider()->Embed(ctx_, EmbedRequest()).error();
  EXPECT_TRUE(err.message().starts_with("cohere: decode embed response: json: cannot unmarshal string"))
      << err.message();
}

// Checks the rerank request against its golden file, and that each result is joined with the right
// document.
TEST_F(CohereTest, RerankFollowsTheVendorsV1Shape) {
  server_.Reply("POST", "/v1/rerank", {.body = Fixture("rerank_reply.json")});
  rerank::Request req = RerankRequest();
  base::Result<rerank::Response> resp = NewProvider()->Rerank(ctx_, req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  std::vector<base::testsupport::RecordedRequest> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, Compact(Fixture("rerank_request.json")));
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer co-test");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Accept"), "");

  EXPECT_EQ(resp->model, "rerank-english-v3.0");
  EXPECT_TRUE(resp->warnings.empty());
  ASSERT_EQ(resp->ranking.size(), 3u);
  // The vendor's order, not sorted again.
  EXPECT_EQ(resp->ranking[0].original_index, 2);
  EXPECT_EQ(resp->ranking[0].score, 0.999071);
  // The document comes from the request by way of the index: the first result has index 2, so it
  // must carry the third text.
  EXPECT_EQ(resp->ranking[0].document, req.documents[2]);
  EXPECT_EQ(resp->ranking[1].original_index, 0);
  EXPECT_EQ(resp->ranking[1].document, req.documents[0]);
  EXPECT_EQ(resp->ranking[2].original_index, 1);
}

// Covers the limits of top_n and of the indexes in a reply.
TEST_F(CohereTest, RerankTopNAndIndexes) {
  struct Case {
    std::int64_t top_n;
    const char* sent;  // the "top_n" member, or "" for none
  };
  // 0 means unset and leaves the member out; -2 goes to the vendor as it is, since the adapter
  // does not check the range.
  for (const Case& c : {Case{0, ""}, Case{-2, R"(,"top_n":-2)"}}) {
    SCOPED_TRACE(c.top_n);
    server_.Reply("POST", "/v1/rerank", {.body = R"({"results":[]})"});
    base::Result<rerank::Response> resp =
        NewProvider()->Rerank(ctx_, {.model = "m", .query = "q", .documents = {"a"}, .top_n = c.top_n});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_TRUE(resp->ranking.empty());
    // The member comes last in the body, so the expected text is the fixed beginning, then the
    // optional part, then the closing brace.
    EXPECT_EQ(server_.Requests().back().body,
              std::string(R"({"query":"q","documents":["a"],"model":"m")") + c.sent + "}");
  }
  // Indexes outside the documents keep their number and score with no text;
  // no results at all is an empty ranking.
  server_.Reply("POST", "/v1/rerank",
                {.body = R"({"results":[{"index":7,"relevance_score":0.5},{"index":-1,"relevance_score":0.25},)"
                         R"({"index":3,"relevance_score":0}]})"});
  base::Result<rerank::Response> resp = NewProvider()->Rerank(ctx_, RerankRequest());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_EQ(resp->ranking.size(), 3u);
  // All three indexes miss the documents: 7 is far beyond them, -1 is negative, and 3 is just past
  // the last valid index, 2.
  for (const rerank::RankingItem& item : resp->ranking) EXPECT_EQ(item.document, "");
  EXPECT_EQ(resp->ranking[0].original_index, 7);
  EXPECT_EQ(resp->ranking[1].original_index, -1);
  EXPECT_EQ(resp->ranking[1].score, 0.25);

  // Here the results member is missing altogether, where the earlier replies had an empty list.
  server_.Reply("POST", "/v1/rerank", {.body = "{}"});
  resp = NewProvider()->Rerank(ctx_, RerankRequest());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_TRUE(resp->ranking.empty());

  // An index must be a whole number, so this is a decoding failure and is not rounded.
  server_.Reply("POST", "/v1/rerank", {.body = R"({"results":[{"index":1.5}]})"});
  EXPECT_TRUE(NewProvider()->Rerank(ctx_, RerankRequest()).error().message().starts_with(
      "cohere: decode rerank response: "));
}

// Embed and Rerank as one call each, for the failures they share.
struct Operation {
  const char* path;
  const char* name;  // as the transport and build failures name it
  // Returns only the error. Embed and Rerank have different result types, and this gives both the
  // same signature so that one loop can run them.
  std::function<base::Error(Provider&, const base::Context&)> call;
};

std::vector<Operation> Operations() {
  return {{"/v1/embed", "embed",
           [](Provider& p, const base::Context& ctx) { return p.Embed(ctx, EmbedRequest()).error(); }},
          {"/v1/rerank", "rerank",
           [](Provider& p, const base::Context& ctx) { return p.Rerank(ctx, RerankRequest()).error(); }}};
}

// Each request satisfies the checks before the one it is meant to fail, so the table also fixes
// their order: the model first, then the query, then the documents.
TEST_F(CohereTest, EmbedAndRerankValidateBeforeSending) {
  std::unique_ptr<Provider> p = NewProvider();
  struct Case {
    // Wrapped in a function so that the call is made inside the loop, under its own trace, and not
    // while the table is being built.
    std::function<base::Error()> call;
    const char* want;
  };
  for (const Case& c :
       {Case{[&] { return p->Embed(ctx_, {}).error(); }, "cohere: embed model is required: chat: invalid request"},
        Case{[&] { return p->Embed(ctx_, {.model = "m"}).error(); },
             "cohere: at least one input is required: chat: invalid request"},
        Case{[&] { return p->Rerank(ctx_, {}).error(); }, "cohere: rerank model is required: chat: invalid request"},
        Case{[&] { return p->Rerank(ctx_, {.model = "m", .documents = {"a"}}).error(); },
             "cohere: query is required: chat: invalid request"},
        Case{[&] { return p->Rerank(ctx_, {.model = "m", .query = "q"}).error(); },
             "cohere: at least one document is required: chat: invalid request"}}) {
    SCOPED_TRACE(c.want);
    base::Error err = c.call();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(base::Is(err, chat::ErrInvalidRequest));
  }
  // The point of the test: none of the refused requests reached the server.
  EXPECT_TRUE(server_.Requests().empty());
}

// Runs every failure for both operations. They share the sending code, but each must put its own
// name into the messages.
TEST_F(CohereTest, EmbedAndRerankFailures) {
  struct Case {
    int status;
    std::string body;
    const base::Sentinel* want;
  };
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    for (const Case& c : {Case{400, Fixture("error_context_length.json"), &chat::ErrContextLength},
                          Case{400, R"({"message":"invalid request: texts must not be empty"})", &chat::ErrInvalidRequest},
                          Case{401, "", &chat::ErrAuthFailed},
                          Case{403, "", &chat::ErrAuthFailed},
                          Case{429, R"({"message":"too many requests"})", &chat::ErrRateLimited},
                          Case{503, " down\n", &chat::ErrProviderUnavailable}}) {
      SCOPED_TRACE(c.status);
      server_.Reply("POST", op.path, {.status = c.status, .body = c.body});
      base::Error err = op.call(*NewProvider(), ctx_);
      EXPECT_TRUE(base::Is(err, *c.want)) << err.message();
      // The status stands in front of the body's text for all codes, so callers see it even when
      // the body is empty.
      EXPECT_TRUE(err.message().starts_with("cohere: status " + std::to_string(c.status) + ": "));
    }
    // The server still gives the last answer of the loop, status 503 with the body " down\n". The
    // message shows the body without its surrounding white space.
    EXPECT_EQ(op.call(*NewProvider(), ctx_).message(), "cohere: status 503: down: chat: provider unavailable");

    std::string transport = std::string("cohere: ") + op.name + " http do: ";
    auto [cancelled, cancel] = base::WithCancel(ctx_);
    // The context is cancelled before the call begins, which must read as a transport failure of
    // this operation and not as a status or decoding error.
    cancel();
    base::Error err = op.call(*NewProvider(), cancelled);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
    EXPECT_TRUE(err.message().starts_with(transport)) << err.message();
    err = op.call(*NewProvider("k\r\n"), ctx_);
    EXPECT_TRUE(base::Is(err, base::ErrInvalidHeader)) << err.message();
    EXPECT_TRUE(err.message().starts_with(transport)) << err.message();

    // A scheme other than HTTP is refused while the request is being built. The message therefore
    // has the build wording without "http do", and the whole text can be compared.
    err = op.call(*NewProvider("k", "ftp://127.0.0.1/v1"), ctx_);
    EXPECT_EQ(err.message(), std::string("cohere: build ") + op.name +
                                 R"( request: unsupported protocol scheme "ftp")");
  }
}

}  // namespace
}  // namespace vantry::provider::cohere
