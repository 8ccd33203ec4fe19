// Mistral's differences from the family (told on Groq): its base URL, no
// "parallel_tool_calls", its warning texts; usage still reaches the stream's end.
#include "vantry/provider/mistral/mistral.h"

#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/common/testutil.h"

namespace vantry::provider::mistral {
namespace {

using base::testsupport::FakeHttpServer;

TEST(MistralTest, DefaultBase) {
  base::Result<std::unique_ptr<Provider>> p = New({.api_key = "k"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->base_url(), "https://api.mistral.ai/v1");
  EXPECT_EQ((*p)->Name(), "mistral");
  EXPECT_EQ(New({}).error().message(), "mistral: APIKey is required: chat: invalid request");
}

TEST(MistralTest, BodyAndWarnings) {
  FakeHttpServer server;
  server.Reply("POST", "/v1/chat/completions", {.body = R"({"choices":[]})"});
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url() + "/v1"});
  chat::Request req{.model = "mistral-small-latest",
                    .messages = {{.role = "user",
                                  .parts = chat::Parts{chat::TextPart{.text = "what is this"},
                                                       chat::ImagePart{.url = "https://x/i.png"},
                                                       chat::FilePart{.url = "https://x/f.pdf"}}},
                                 {.role = "assistant", .parts = chat::Parts{chat::ReasoningPart{.text = "r"}}}},
                    // The vendor requires parameters on every tool.
                    .tools = {{.name = "t"}, {.name = "u", .parameters = R"({"type":"object"})"}},
                    .tool_choice = chat::ToolChoice{.type = "auto"}};
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server.Requests().at(0).body,
            R"({"messages":[{"role":"user","content":"what is this"},{"role":"assistant","content":""}],)"
            R"("model":"mistral-small-latest","stream":false,"tool_choice":"auto",)"
            R"("tools":[{"function":{"name":"t","parameters":{"type":"object","properties":{}}},"type":"function"},)"
            R"({"function":{"name":"u","parameters":{"type":"object"}},"type":"function"}]})");
  std::vector<chat::Warning> want = {
      {"mistral: ImagePart not supported", "unsupported-content"},
      {"mistral: FilePart not supported", "unsupported-content"},
      {"mistral: ReasoningPart on assistant input dropped; Mistral has no reasoning replay mechanism",
       "unsupported-content"}};
  EXPECT_EQ(r->warnings, want);
}

TEST(MistralTest, StreamAsksForUsage) {
  FakeHttpServer server;
  server.Stream("POST", "/v1/chat/completions",
                {.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"}]}\n\n",
                            "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1,"
                            "\"total_tokens\":3}}\n\n",
                            "data: [DONE]\n\n"}});
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url() + "/v1"});
  base::Result<std::unique_ptr<chat::Stream>> s =
      p->ChatStream(base::Context::Background(), {.model = "m", .messages = {{.role = "user", .content = "q"}}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_NE(server.Requests().at(0).body.find(R"("stream_options":{"include_usage":true})"), std::string::npos);
  testutil::Drained d = testutil::Drain(**s);
  ASSERT_EQ(d.chunks.size(), 2u);
  EXPECT_EQ(d.chunks[1].usage, (chat::Usage{2, 1, 3}));
  (*s)->Close();
}

TEST(MistralEmbed, BodyAndPlacementByIndex) {
  FakeHttpServer server;
  server.Reply("POST", "/embeddings", {.body = testutil::Fixture("vantry/provider/mistral/testdata/embed_reply.json")});
  std::unique_ptr<Provider> p = *New({.api_key = "mk", .base_url = server.url()});
  embed::Provider& as_embed = *p;
  EXPECT_EQ(as_embed.Name(), "mistral");
  base::Result<embed::Response> r = as_embed.Embed(base::Context::Background(), {.model = "mistral-embed", .inputs = {"x", "y"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  base::testsupport::RecordedRequest req = server.Requests().at(0);
  EXPECT_EQ(req.body, R"({"input":["x","y"],"model":"mistral-embed"})");
  EXPECT_EQ(req.Header("Authorization"), "Bearer mk");
  EXPECT_EQ(r->model, "mistral-embed");
  EXPECT_EQ(r->usage, (embed::Usage{.prompt_tokens = 6, .total_tokens = 6}));
  // Indexes 0 and 5 of two elements: entry 1 stays empty.
  ASSERT_EQ(r->embeddings.size(), 2u);
  EXPECT_EQ(r->embeddings[0].vector, (std::vector<float>{-0.0165863037109375f, 0.07012939453125f}));
  EXPECT_EQ(r->embeddings[1].index, 0);
  EXPECT_TRUE(r->embeddings[1].vector.empty());
}

TEST(MistralEmbed, FailuresCarryTheChatSentinels) {
  FakeHttpServer server;
  std::unique_ptr<Provider> p = *New({.api_key = "mk", .base_url = server.url()});
  base::Result<embed::Response> r = p->Embed(base::Context::Background(), {.inputs = {"a"}});
  EXPECT_EQ(r.error().message(), "mistral: model is required: chat: invalid request");
  r = p->Embed(base::Context::Background(), {.model = "m"});
  EXPECT_EQ(r.error().message(), "mistral: at least one input is required: chat: invalid request");
  EXPECT_TRUE(server.Requests().empty());
  const struct {
    int status;
    std::string body;
    const base::Sentinel& want;
  } cases[] = {
      {400, "Too large: Context Length exceeded", chat::ErrContextLength},
      {400, "bad input", chat::ErrInvalidRequest},
      {401, "", chat::ErrAuthFailed},
      {429, "", chat::ErrRateLimited},
      {503, "busy", chat::ErrProviderUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.Reply("POST", "/embeddings", {.status = c.status, .body = c.body});
    r = p->Embed(base::Context::Background(), {.model = "m", .inputs = {"a"}});
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().message();
    EXPECT_EQ(r.error().message(), fmt::format("mistral: status {}: {}: {}", c.status, c.body, c.want.text));
  }
  server.Reply("POST", "/embeddings", {.body = "{"});
  r = p->Embed(base::Context::Background(), {.model = "m", .inputs = {"a"}});
  EXPECT_EQ(r.error().message(), "mistral: decode embed response: unexpected EOF");
}

}  // namespace
}  // namespace vantry::provider::mistral
