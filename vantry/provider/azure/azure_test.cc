// Azure OpenAI's differences from the family (told on Groq): construction,
// the deployment URLs, the "api-key" header, no "parallel_tool_calls", its
// warning text.
#include "vantry/provider/azure/azure.h"

#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/testutil.h"

namespace vantry::provider::azure {
namespace {

using base::testsupport::FakeHttpServer;

TEST(AzureTest, New) {
  struct Case {
    Config config;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, "azure: APIKey is required: chat: invalid request"},
      {{.endpoint = "https://r.example"}, "azure: APIKey is required: chat: invalid request"},
      {{.api_key = "k"}, "azure: Endpoint is required: chat: invalid request"},
      {{.api_key = "k", .endpoint = "https://r.example"}, "azure: Deployment is required: chat: invalid request"},
      {{.api_key = "k", .endpoint = "https://r.example", .deployment = ".."},
       "azure: Deployment \"..\" is not a deployment name: chat: invalid request"},
      {{.api_key = "k", .endpoint = "https://r.example", .deployment = "."},
       "azure: Deployment \".\" is not a deployment name: chat: invalid request"},
  };
  for (const Case& c : cases) {
    base::Result<std::unique_ptr<Provider>> p = New(c.config);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.want);
    EXPECT_TRUE(base::Is(p.error(), chat::ErrInvalidRequest));
  }
  std::unique_ptr<Provider> p = *New({.api_key = "k", .endpoint = "https://r.example//", .deployment = "gpt4o"});
  EXPECT_EQ(p->chatURL(), "https://r.example/openai/deployments/gpt4o/chat/completions?api-version=2024-02-01");
  EXPECT_EQ(p->embedURL(), "https://r.example/openai/deployments/gpt4o/embeddings?api-version=2024-02-01");
  EXPECT_EQ(p->imageURL(), "https://r.example/openai/deployments/gpt4o/images/generations?api-version=2024-02-01");
  EXPECT_EQ(p->Name(), "azure");
  p = *New({.api_key = "k", .endpoint = "https://r.example", .deployment = "d", .api_version = "2025-01-01"});
  EXPECT_EQ(p->chatURL(), "https://r.example/openai/deployments/d/chat/completions?api-version=2025-01-01");
}

// The deployment comes from the model reference: whatever it holds stays one
// segment of the path, so the request and its key reach that deployment.
TEST(AzureTest, DeploymentIsOnePathSegment) {
  FakeHttpServer server;
  server.Default({.body = R"({"choices":[]})"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dep#frag", "/openai/deployments/dep%23frag/chat/completions"},
      {"a/../../x?y=1", "/openai/deployments/a%2F..%2F..%2Fx%3Fy=1/chat/completions"},
      {"gpt 4o%", "/openai/deployments/gpt%204o%25/chat/completions"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [deployment, path] = cases[i];
    SCOPED_TRACE(deployment);
    std::unique_ptr<Provider> p = *New({.api_key = "k", .endpoint = server.url(), .deployment = deployment});
    base::Result<chat::Response> r =
        p->Chat(base::Context::Background(), {.model = "m", .messages = {testutil::User("q")}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    base::testsupport::RecordedRequest req = server.Requests().at(i);
    EXPECT_EQ(req.path, path);
    EXPECT_EQ(req.query, "api-version=2024-02-01");
  }
}

TEST(AzureTest, ChatRequest) {
  FakeHttpServer server;
  server.Reply("POST", "/openai/deployments/dep/chat/completions", {.body = R"({"choices":[]})"});
  std::unique_ptr<Provider> p = *New({.api_key = "az-key", .endpoint = server.url(), .deployment = "dep"});
  base::Result<chat::Response> r = p->Chat(
      base::Context::Background(),
      {.model = "gpt-4o",
       .messages = {{.role = "assistant", .parts = chat::Parts{chat::ReasoningPart{.text = "r"}}}},
       .tools = {{.name = "t"}}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  base::testsupport::RecordedRequest req = server.Requests().at(0);
  EXPECT_EQ(req.query, "api-version=2024-02-01");
  EXPECT_EQ(req.Header("api-key"), "az-key");
  EXPECT_EQ(req.Header("Authorization"), "");
  EXPECT_EQ(req.body,
            R"({"messages":[{"role":"assistant","content":""}],"model":"gpt-4o","stream":false,)"
            R"("tools":[{"function":{"name":"t"},"type":"function"}]})");
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].message,
            "azure: ReasoningPart on assistant input dropped; Azure OpenAI has no reasoning replay mechanism");

  server.Stream("POST", "/openai/deployments/dep/chat/completions", {.chunks = {"data: [DONE]\n"}});
  base::Result<std::unique_ptr<chat::Stream>> s =
      p->ChatStream(base::Context::Background(), {.model = "gpt-4o", .messages = {{.role = "user", .content = "q"}}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(server.Requests().at(1).Header("Accept"), "text/event-stream");
  EXPECT_EQ(server.Requests().at(1).Header("api-key"), "az-key");
  (*s)->Close();
}

TEST(AzureEmbed, PlacesVectorsByIndexAndDropsOutOfRange) {
  FakeHttpServer server;
  server.Reply("POST", "/openai/deployments/emb/embeddings",
               {.body = testutil::Fixture("vantry/provider/azure/testdata/embed_reply.json")});
  std::unique_ptr<Provider> p = *New({.api_key = "az", .endpoint = server.url(), .deployment = "emb"});
  base::Result<embed::Response> r =
      p->Embed(base::Context::Background(), {.model = "ada", .inputs = {"a", "b", "c", "d"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  base::testsupport::RecordedRequest req = server.Requests().at(0);
  EXPECT_EQ(req.body, R"({"model":"ada","input":["a","b","c","d"]})");
  EXPECT_EQ(req.query, "api-version=2024-02-01");
  EXPECT_EQ(req.Header("api-key"), "az");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(r->model, "text-embedding-ada-002");
  EXPECT_EQ(r->usage, (embed::Usage{.prompt_tokens = 4, .total_tokens = 5}));
  // Four elements make four entries; indexes 7 and -1 name none of them.
  ASSERT_EQ(r->embeddings.size(), 4u);
  EXPECT_EQ(r->embeddings[0].index, 0);
  EXPECT_EQ(r->embeddings[0].vector, std::vector<float>{0.125f});
  EXPECT_EQ(r->embeddings[1].index, 1);
  EXPECT_EQ(r->embeddings[1].vector, (std::vector<float>{0.5f, -0.25f}));
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(r->embeddings[i].index, 0);
    EXPECT_TRUE(r->embeddings[i].vector.empty());
  }
}

TEST(AzureEmbedAndImage, Failures) {
  FakeHttpServer server;
  std::unique_ptr<Provider> p = *New({.api_key = "az", .endpoint = server.url(), .deployment = "d"});
  base::Result<embed::Response> e = p->Embed(base::Context::Background(), {.model = "m"});
  EXPECT_EQ(e.error().message(), "azure: at least one input is required: embed: invalid request");
  e = p->Embed(base::Context::Background(), {.inputs = {"a"}});
  EXPECT_EQ(e.error().message(), "azure: model is required: embed: invalid request");
  base::Result<image::GenerateImageResponse> i = p->GenerateImage(base::Context::Background(), {.model = "m"});
  EXPECT_EQ(i.error().message(), "azure: prompt is required: image: invalid request");
  EXPECT_TRUE(base::Is(i.error(), image::ErrInvalidRequest));
  EXPECT_TRUE(server.Requests().empty());

  const struct {
    int status;
    const base::Sentinel& embed_want;
    const base::Sentinel& image_want;
  } cases[] = {
      {400, embed::ErrInvalidRequest, image::ErrInvalidRequest},
      {401, embed::ErrAuthFailed, image::ErrAuthFailed},
      {403, embed::ErrAuthFailed, image::ErrAuthFailed},
      {429, embed::ErrRateLimited, image::ErrRateLimited},
      {500, embed::ErrProviderUnavailable, image::ErrProviderUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.Reply("POST", "/openai/deployments/d/embeddings", {.status = c.status, .body = "nope"});
    server.Reply("POST", "/openai/deployments/d/images/generations",
                 {.status = c.status, .body = "<!DOCTYPE html><html>down</html>"});
    e = p->Embed(base::Context::Background(), {.model = "m", .inputs = {"a"}});
    EXPECT_EQ(e.error().message(), fmt::format("azure: status {}: nope: {}", c.status, c.embed_want.text));
    EXPECT_TRUE(base::Is(e.error(), c.embed_want));
    i = p->GenerateImage(base::Context::Background(), {.model = "m", .prompt = "p"});
    EXPECT_EQ(i.error().message(),
              fmt::format("azure: status {}: (html error page, 32 bytes): {}", c.status, c.image_want.text));
    EXPECT_TRUE(base::Is(i.error(), c.image_want));
  }
}

TEST(AzureImage, BodyDefaultsAndReply) {
  FakeHttpServer server;
  server.Reply("POST", "/openai/deployments/dalle/images/generations",
               {.body = testutil::Fixture("vantry/provider/azure/testdata/image_reply.json")});
  std::unique_ptr<Provider> p = *New({.api_key = "az", .endpoint = server.url(), .deployment = "dalle"});
  base::Result<image::GenerateImageResponse> r =
      p->GenerateImage(base::Context::Background(),
                       {.model = "dall-e-3", .prompt = "A cat", .negative_prompt = "dogs", .seed = 4});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server.Requests().at(0).body, R"({"model":"dall-e-3","prompt":"A cat","n":1,"size":"1024x1024"})");
  EXPECT_EQ(server.Requests().at(0).Header("api-key"), "az");
  ASSERT_EQ(r->images.size(), 2u);
  EXPECT_EQ(r->images[0].url, "https://dalle.example/img-1.png");
  EXPECT_EQ(r->images[0].media_type, "");
  EXPECT_EQ(r->images[1].base64, "iVBORw0KGgo=");
  EXPECT_EQ(r->images[1].media_type, "image/png");
  EXPECT_TRUE(r->images[1].data.empty());
  EXPECT_TRUE(r->warnings.empty());

  r = p->GenerateImage(base::Context::Background(), {.model = "m", .prompt = "p", .n = -2, .size = "512x512"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server.Requests().at(1).body, R"({"model":"m","prompt":"p","n":-2,"size":"512x512"})");

  server.Reply("POST", "/openai/deployments/dalle/images/generations", {.body = R"({"data":[]})"});
  r = p->GenerateImage(base::Context::Background(), {.model = "m", .prompt = "p"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->images.empty());
  server.Reply("POST", "/openai/deployments/dalle/images/generations", {.body = "not json"});
  r = p->GenerateImage(base::Context::Background(), {.model = "m", .prompt = "p"});
  EXPECT_TRUE(r.error().message().starts_with("azure: decode response: ")) << r.error().message();
}

}  // namespace
}  // namespace vantry::provider::azure
