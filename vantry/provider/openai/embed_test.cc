// Embeddings through the OpenAI adapter: the body and its options, the reply
// in the vendor's order, validation and failed replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/common/testutil.h"
#include "vantry/provider/openai/openai.h"

namespace vantry::provider::openai {
namespace {

using base::testsupport::FakeHttpServer;

// The base already has the path "/v1", so New leaves it alone and embeddings go to
// "/v1/embeddings", the route the tests register. Dereferencing the result of New assumes success,
// which holds because this base is not the public root and would be accepted even with an empty
// key.
std::unique_ptr<Provider> NewFor(const FakeHttpServer& server, std::string key = "sk-test") {
  return *New({.api_key = std::move(key), .base_url = server.url() + "/v1"});
}

// Runs each options entry through a real request and checks the bytes that reach the server, so
// both the reading of the options and their serialisation are covered.
TEST(OpenAIEmbed, RequestBodyAndOptions) {
  const struct {
    const char* name;
    chat::ProviderOptions options;
    // Includes the closing brace of the body, so an unexpected extra member makes the comparison
    // fail.
    std::string want_tail;  // what follows "input"
  } cases[] = {
      {"no options", {}, R"("encoding_format":"float"})"},
      {"dimensions truncated, user sent",
       {{"openai", nlohmann::json{{"dimensions", 256.9}, {"user", "u-1"}}}},
       R"("encoding_format":"float","dimensions":256,"user":"u-1"})"},
      {"dimensions below one", {{"openai", nlohmann::json{{"dimensions", 0.5}}}}, R"("encoding_format":"float"})"},
      {"dimensions as text or integer, empty user",
       {{"openai", nlohmann::json{{"dimensions", "256"}, {"user", ""}}}},
       R"("encoding_format":"float"})"},
      {"dimensions stored as integer", {{"openai", nlohmann::json{{"dimensions", 256}}}}, R"("encoding_format":"float"})"},
      {"dimensions too large saturate",
       {{"openai", nlohmann::json{{"dimensions", 1e300}}}},
       R"("encoding_format":"float","dimensions":9223372036854775807})"},
      {"typed record under openai",
       {{"openai", chat::ProviderOption::Of(Options{.reasoning_effort = "low"})}},
       R"("encoding_format":"float"})"},
      {"another vendor's entry", {{"azure", nlohmann::json{{"dimensions", 8.0}}}}, R"("encoding_format":"float"})"},
  };
  // One server and one provider serve all rows; the request log grows with each call, and the last
  // entry belongs to the current row.
  FakeHttpServer server;
  server.Reply("POST", "/v1/embeddings", {.body = testutil::Fixture("vantry/provider/openai/testdata/embed_reply.json")});
  std::unique_ptr<Provider> p = NewFor(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<embed::Response> r = p->Embed(base::Context::Background(),
                                                {.model = "text-embedding-3-small",
                                                 .inputs = {"a", "b"},
                                                 .provider_options = c.options});
    // Stops the test on failure, since the lookup of the last request below needs one to have been
    // recorded.
    ASSERT_TRUE(r.ok()) << r.error().message();
    base::testsupport::RecordedRequest req = server.Requests().back();
    // Compares the whole text instead of parsed JSON, which also pins the member order and shows
    // that unset options leave no trace.
    EXPECT_EQ(req.body, R"({"model":"text-embedding-3-small","input":["a","b"],)" + c.want_tail);
  }
  // The headers do not depend on the options, so checking them on the last row's request is
  // enough.
  base::testsupport::RecordedRequest req = server.Requests().back();
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "application/json");
}

// The fixture lists the vector of the second input first, so sorting by index or renumbering by
// position would both show up here.
TEST(OpenAIEmbed, ReplyKeepsTheVendorsOrder) {
  FakeHttpServer server;
  server.Reply("POST", "/v1/embeddings", {.body = testutil::Fixture("vantry/provider/openai/testdata/embed_reply.json")});
  base::Result<embed::Response> r =
      NewFor(server)->Embed(base::Context::Background(), {.model = "m", .inputs = {"a", "b"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->model, "text-embedding-3-small");
  // Guards the element accesses below, which would be out of range on a shorter reply.
  ASSERT_EQ(r->embeddings.size(), 2u);
  EXPECT_EQ(r->embeddings[0].index, 1);
  // Exact float comparison works here because the literals carry the f suffix and so have the same
  // precision as the stored vector.
  EXPECT_EQ(r->embeddings[0].vector, (std::vector<float>{0.0023064255f, -0.009327292f, 0.015797347f}));
  EXPECT_EQ(r->embeddings[1].index, 0);
  EXPECT_EQ(r->embeddings[1].vector.size(), 2u);
  EXPECT_EQ(r->usage, (embed::Usage{.prompt_tokens = 8, .total_tokens = 8}));

  // The embed contract is served by the same object as chat.
  std::unique_ptr<embed::Provider> as_embed = NewFor(server);
  EXPECT_EQ(as_embed->Name(), "openai");
}

// Goes through the failures in the order Embed can meet them in validation and status handling,
// then covers a malformed body and a cancelled call.
TEST(OpenAIEmbed, Failures) {
  FakeHttpServer server;
  std::unique_ptr<Provider> p = NewFor(server);
  // The model is left out but an input is given, so the message can come from the model check
  // alone; the next call does the reverse.
  base::Result<embed::Response> r = p->Embed(base::Context::Background(), {.inputs = {"a"}});
  EXPECT_EQ(r.error().message(), "openai: model is required: embed: invalid request");
  EXPECT_TRUE(base::Is(r.error(), embed::ErrInvalidRequest));
  r = p->Embed(base::Context::Background(), {.model = "m"});
  EXPECT_EQ(r.error().message(), "openai: at least one input is required: embed: invalid request");
  // No route has been registered yet, and the empty log proves that both validation failures
  // happened before anything was sent.
  EXPECT_TRUE(server.Requests().empty());

  // A 400 maps to ErrProviderUnavailable here, unlike in chat, where it means an invalid request.
  // The last row shows that an HTML page is replaced by its size: the markup and the word "down"
  // add up to 30 bytes.
  const struct {
    int status;
    std::string body;
    const base::Sentinel& want;
    std::string want_text;
  } statuses[] = {
      {400, R"({"error":{"message":"bad"}})", embed::ErrProviderUnavailable,
       R"(openai: status 400: {"error":{"message":"bad"}}: embed: provider unavailable)"},
      {401, "no", embed::ErrAuthFailed, "openai: status 401: no: embed: authentication failed"},
      {403, "no", embed::ErrAuthFailed, "openai: status 403: no: embed: authentication failed"},
      {429, "slow", embed::ErrRateLimited, "openai: status 429: slow: embed: rate limited"},
      {503, "<html><body>down</body></html>", embed::ErrProviderUnavailable,
       "openai: status 503: (html error page, 30 bytes): embed: provider unavailable"},
  };
  for (const auto& s : statuses) {
    SCOPED_TRACE(s.status);
    // Registers the same route again on each pass; the expectations rely on the newest reply being
    // the one served.
    server.Reply("POST", "/v1/embeddings", {.status = s.status, .body = s.body});
    r = p->Embed(base::Context::Background(), {.model = "m", .inputs = {"a"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), s.want_text);
    // Checks the sentinel apart from the text, because callers branch on the wrapped error and not
    // on its wording.
    EXPECT_TRUE(base::Is(r.error(), s.want));
  }

  // Well-formed JSON with a string where the vector's array belongs, so the call gets past the
  // status check and fails in decoding. Only the start of the message is compared, leaving the
  // decoder's further detail open.
  server.Reply("POST", "/v1/embeddings", {.body = R"({"data":[{"embedding":"x"}]})"});
  r = p->Embed(base::Context::Background(), {.model = "m", .inputs = {"a"}});
  EXPECT_TRUE(r.error().message().starts_with("openai: decode embed response: json: cannot unmarshal string"))
      << r.error().message();

  // Cancelling before the call makes the outcome independent of timing. The transport prefix is
  // added, yet ErrCanceled must still be found beneath it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  r = p->Embed(ctx, {.model = "m", .inputs = {"a"}});
  EXPECT_TRUE(r.error().message().starts_with("openai: http do: ")) << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace vantry::provider::openai
