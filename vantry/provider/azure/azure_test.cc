// Azure OpenAI's differences from the family (told on Groq): construction,
// the deployment URLs, the "api-key" header, no "parallel_tool_calls", its
// warning text.
#include "vantry/provider/azure/azure.h"

#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/chatcompletions/testutil.h"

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

}  // namespace
}  // namespace vantry::provider::azure
