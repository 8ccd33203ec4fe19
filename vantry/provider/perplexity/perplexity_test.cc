// Perplexity's differences from the family (told on Groq): two metadata
// settings in the body, citations in the reply, no "parallel_tool_calls", no
// "stream_options", its base URL.
#include "vantry/provider/perplexity/perplexity.h"

#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/common/testutil.h"

namespace vantry::provider::perplexity {
namespace {

using base::testsupport::FakeHttpServer;

constexpr char kData[] = "vantry/provider/perplexity/testdata/";

chat::Request Simple() { return {.model = "sonar", .messages = {{.role = "user", .content = "news?"}}}; }

TEST(PerplexityTest, DefaultBase) {
  base::Result<std::unique_ptr<Provider>> p = New({.api_key = "k"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->base_url(), "https://api.perplexity.ai");
}

TEST(PerplexityTest, MetadataSettings) {
  struct Case {
    std::map<std::string, std::string> metadata;
    std::string members;  // between "model" and "stream"
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{{"return_images", "true"}}, R"("return_images":true,)"},
      {{{"return_images", "TRUE"}}, R"("return_images":false,)"},
      {{{"return_images", ""}}, R"("return_images":false,)"},
      {{{"search_recency_filter", "week"}, {"user", "u1"}}, R"("search_recency_filter":"week",)"},
      {{{"search_recency_filter", ""}}, ""},
  };
  FakeHttpServer server;
  server.Reply("POST", "/chat/completions", {.body = R"({"choices":[]})"});
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url()});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    chat::Request req = Simple();
    req.metadata = cases[i].metadata;
    req.tools = {{.name = "t"}};
    ASSERT_TRUE(p->Chat(base::Context::Background(), req).ok());
    EXPECT_EQ(server.Requests().at(i).body,
              R"({"messages":[{"role":"user","content":"news?"}],"model":"sonar",)" + cases[i].members +
                  R"("stream":false,"tools":[{"function":{"name":"t"},"type":"function"}]})");
  }
}

TEST(PerplexityTest, Citations) {
  FakeHttpServer server;
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url()});
  server.Reply("POST", "/chat/completions", {.body = testutil::Fixture(std::string(kData) + "reply_citations.json")});
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), Simple());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->content, "It rained [1][2].");
  ASSERT_EQ(r->provider_metadata.count("perplexity:citations"), 1u);
  EXPECT_EQ(*r->provider_metadata["perplexity:citations"].json(),
            nlohmann::json({"https://a.example/1", "https://b.example/2"}));

  server.Reply("POST", "/chat/completions", {.body = R"({"choices":[],"citations":["https://c.example"]})"});
  r = p->Chat(base::Context::Background(), Simple());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->provider_metadata.count("perplexity:citations"), 1u);

  for (std::string body : {R"({"choices":[]})", R"({"choices":[],"citations":[]})"}) {
    server.Reply("POST", "/chat/completions", {.body = body});
    r = p->Chat(base::Context::Background(), Simple());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->provider_metadata.empty()) << body;
  }
}

TEST(PerplexityTest, StreamHasNoStreamOptions) {
  FakeHttpServer server;
  server.Stream("POST", "/chat/completions",
                {.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"}]}\n\n"}});
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url()});
  base::Result<std::unique_ptr<chat::Stream>> s = p->ChatStream(base::Context::Background(), Simple());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(server.Requests().at(0).body,
            R"({"messages":[{"role":"user","content":"news?"}],"model":"sonar","stream":true})");
  testutil::Drained d = testutil::Drain(**s);
  ASSERT_EQ(d.chunks.size(), 2u);
  EXPECT_TRUE(d.chunks[1].done);
  EXPECT_FALSE(d.chunks[1].usage.has_value());
  (*s)->Close();
}

}  // namespace
}  // namespace vantry::provider::perplexity
