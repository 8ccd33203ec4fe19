// Ollama embeddings: body, model fallback, usage from prompt_eval_count,
// count check and status classification.
#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/ollama/ollama.h"

namespace vantry::provider::ollama {
namespace {

using base::testsupport::FakeHttpServer;

TEST(OllamaEmbed, ReplyAndFailures) {
  FakeHttpServer server;
  server.Reply("POST", "/api/embed",
               {.body = R"({"model":"","embeddings":[[0.01,-0.02],[0.5]],"total_duration":14143917,"prompt_eval_count":12})"});
  std::unique_ptr<Provider> p = New({.base_url = server.url()});
  base::Result<embed::Response> r = p->Embed(base::Context::Background(), {.model = "all-minilm", .inputs = {"a", "b"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server.Requests().at(0).body, R"({"model":"all-minilm","input":["a","b"]})");
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "");
  EXPECT_EQ(r->model, "all-minilm");
  EXPECT_EQ(r->usage, (embed::Usage{.prompt_tokens = 12, .total_tokens = 12}));
  ASSERT_EQ(r->embeddings.size(), 2u);
  EXPECT_EQ(r->embeddings[1].index, 1);

  server.Reply("POST", "/api/embed", {.body = R"({"model":"x","embeddings":[[1]]})"});
  r = p->Embed(base::Context::Background(), {.model = "m", .inputs = {"a", "b"}});
  EXPECT_EQ(r.error().message(), "ollama: expected 2 embeddings, got 1: embed: provider unavailable");

  const struct {
    int status;
    const base::Sentinel& want;
  } cases[] = {{400, embed::ErrProviderUnavailable}, {401, embed::ErrAuthFailed}, {429, embed::ErrRateLimited},
               {503, embed::ErrProviderUnavailable}};
  for (const auto& c : cases) {
    server.Reply("POST", "/api/embed", {.status = c.status, .body = std::string(2000, 'e')});
    r = p->Embed(base::Context::Background(), {.model = "m", .inputs = {"a"}});
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(fmt::format("ollama: http {}: eee", c.status)));
  }
  r = p->Embed(base::Context::Background(), {.model = "m"});
  EXPECT_EQ(r.error().message(), "ollama: at least one input is required: embed: invalid request");
}

}  // namespace
}  // namespace vantry::provider::ollama
