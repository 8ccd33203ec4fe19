// Mistral's differences from the family (told on Groq): its base URL, no
// "parallel_tool_calls", its warning texts; usage still reaches the stream's end.
#include "vantry/provider/mistral/mistral.h"

#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/chatcompletions/testutil.h"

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
                    .tools = {{.name = "t"}},
                    .tool_choice = chat::ToolChoice{.type = "auto"}};
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server.Requests().at(0).body,
            R"({"messages":[{"role":"user","content":"what is this"},{"role":"assistant","content":""}],)"
            R"("model":"mistral-small-latest","stream":false,"tool_choice":"auto",)"
            R"("tools":[{"function":{"name":"t"},"type":"function"}]})");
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

}  // namespace
}  // namespace vantry::provider::mistral
