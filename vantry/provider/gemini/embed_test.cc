// Gemini embeddings: the batch body, the key only in its header, count
// checks and the classification with the key scrubbed from every text.
#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/gemini/gemini.h"

namespace vantry::provider::gemini {
namespace {

using base::testsupport::FakeHttpServer;

TEST(GeminiEmbed, BodyKeyAndVectors) {
  FakeHttpServer server;
  server.Reply("POST", "/v1beta/models/%20text-embedding-004%20:batchEmbedContents",
               {.body = R"({"embeddings":[{"values":[0.1,-0.2]},{"values":[0.3]}]})"});
  std::unique_ptr<Provider> p = *New({.api_key = "gk-secret", .base_url = server.url()});
  base::Result<embed::Response> r =
      p->Embed(base::Context::Background(), {.model = " text-embedding-004 ", .inputs = {"a", "b"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  base::testsupport::RecordedRequest req = server.Requests().at(0);
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.Header("x-goog-api-key"), "gk-secret");
  EXPECT_EQ(req.body,
            R"({"requests":[{"model":"models/ text-embedding-004 ","content":{"parts":[{"text":"a"}]}},)"
            R"({"model":"models/ text-embedding-004 ","content":{"parts":[{"text":"b"}]}}]})");
  EXPECT_EQ(r->model, " text-embedding-004 ");
  ASSERT_EQ(r->embeddings.size(), 2u);
  EXPECT_EQ(r->embeddings[1].index, 1);
  EXPECT_EQ(r->embeddings[1].vector, std::vector<float>{0.3f});
  EXPECT_EQ(r->usage, embed::Usage{});
}

TEST(GeminiEmbed, Failures) {
  FakeHttpServer server;
  std::unique_ptr<Provider> p = *New({.api_key = "gk-secret", .base_url = server.url()});
  base::Result<embed::Response> r = p->Embed(base::Context::Background(), {.model = "  ", .inputs = {"a"}});
  EXPECT_EQ(r.error().message(), "gemini: model is required: embed: invalid request");
  EXPECT_TRUE(server.Requests().empty());

  const std::string path = "/v1beta/models/m:batchEmbedContents";
  server.Reply("POST", path, {.body = R"({"embeddings":[{"values":[1]}]})"});
  r = p->Embed(base::Context::Background(), {.model = "m", .inputs = {"a", "b"}});
  EXPECT_EQ(r.error().message(), "gemini: embedding count mismatch: got 1 want 2: embed: provider unavailable");
  EXPECT_TRUE(base::Is(r.error(), embed::ErrProviderUnavailable));

  const struct {
    int status;
    std::string body;
    const base::Sentinel& want;
    std::string want_text;
  } cases[] = {
      {400, "API Key not valid for https://x/?key=gk-secret", embed::ErrAuthFailed,
       "gemini: status 400: API Key not valid for https://x/?key=REDACTED: embed: authentication failed"},
      {400, "bad", embed::ErrProviderUnavailable, "gemini: status 400: bad: embed: provider unavailable"},
      {403, "", embed::ErrAuthFailed, "gemini: status 403: : embed: authentication failed"},
      {429, "", embed::ErrRateLimited, "gemini: status 429: : embed: rate limited"},
      {503, "", embed::ErrProviderUnavailable, "gemini: status 503: : embed: provider unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.Reply("POST", path, {.status = c.status, .body = c.body});
    r = p->Embed(base::Context::Background(), {.model = "m", .inputs = {"a"}});
    EXPECT_EQ(r.error().message(), c.want_text);
    EXPECT_TRUE(base::Is(r.error(), c.want));
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  r = p->Embed(ctx, {.model = "m", .inputs = {"a"}});
  EXPECT_TRUE(r.error().message().starts_with("gemini: do request: ")) << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_TRUE(base::Is(r.error(), embed::ErrProviderUnavailable));
  EXPECT_EQ(r.error().message().find("gk-secret"), std::string::npos);
}

}  // namespace
}  // namespace vantry::provider::gemini
