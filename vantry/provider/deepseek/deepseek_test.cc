// DeepSeek's differences from the family (told on Groq): reasoning travels in
// "reasoning_content" both ways, no "parallel_tool_calls", no reasoning warning.
#include "vantry/provider/deepseek/deepseek.h"

#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/common/testutil.h"

namespace vantry::provider::deepseek {
namespace {

using base::testsupport::FakeHttpServer;

constexpr char kData[] = "vantry/provider/deepseek/testdata/";

TEST(DeepSeekTest, DefaultBase) {
  base::Result<std::unique_ptr<Provider>> p = New({.api_key = "k"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->base_url(), "https://api.deepseek.com");
}

TEST(DeepSeekTest, ReplaysReasoning) {
  FakeHttpServer server;
  server.Reply("POST", "/chat/completions", {.body = testutil::Fixture(std::string(kData) + "reply_reasoning.json")});
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url() + "//"});
  chat::Request req{
      .model = "deepseek-reasoner",
      .messages = {{.role = "user",
                    .parts = chat::Parts{chat::ReasoningPart{.text = "dropped"}, chat::TextPart{.text = "Q"}}},
                   {.role = "assistant",
                    .parts = chat::Parts{chat::ReasoningPart{.text = "R1"}, chat::ReasoningPart{.text = "R2"},
                                         chat::TextPart{.text = "T"}},
                    .tool_calls = {{.id = "c1", .name = "f", .arguments = "{}"}}},
                   {.role = "tool", .content = "out", .tool_call_id = "c1"},
                   {.role = "assistant", .parts = chat::Parts{chat::ReasoningPart{}}}},
      .tools = {{.name = "f"}}};
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server.Requests().at(0).body, testutil::Fixture(std::string(kData) + "request_replay.json"));
  EXPECT_TRUE(r->warnings.empty());

  EXPECT_EQ(r->content, "C");
  ASSERT_TRUE(r->parts.has_value());
  ASSERT_EQ(r->parts->size(), 2u);
  EXPECT_EQ(std::get<chat::ReasoningPart>((*r->parts)[0]).text, "R");
  EXPECT_EQ(std::get<chat::TextPart>((*r->parts)[1]).text, "C");

  server.Reply("POST", "/chat/completions",
               {.body = R"({"choices":[{"message":{"role":"assistant","content":"","reasoning_content":"R"}}]})"});
  r = p->Chat(base::Context::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content, "");
  ASSERT_EQ(r->parts->size(), 1u);
  EXPECT_EQ(std::get<chat::ReasoningPart>((*r->parts)[0]).text, "R");
}

TEST(DeepSeekTest, StreamsReasoning) {
  FakeHttpServer server;
  server.Stream("POST", "/chat/completions",
                {.chunks = {"data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\"}}]}\n\n",
                            "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\" more\"},"
                            "\"finish_reason\":\"stop\"}]}\n\n",
                            "data: [DONE]\n\n"}});
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url()});
  base::Result<std::unique_ptr<chat::Stream>> s =
      p->ChatStream(base::Context::Background(), {.model = "m", .messages = {{.role = "user", .content = "q"}}});
  ASSERT_TRUE(s.ok());
  testutil::Drained d = testutil::Drain(**s);
  ASSERT_EQ(d.chunks.size(), 3u);
  EXPECT_EQ(d.chunks[0].reasoning_delta, "think");
  EXPECT_EQ(d.chunks[0].delta, "");
  EXPECT_EQ(d.chunks[0].role, "assistant");
  EXPECT_EQ(d.chunks[1].reasoning_delta, " more");  // the last reasoning comes before the final chunk
  EXPECT_FALSE(d.chunks[1].done);
  EXPECT_TRUE(d.chunks[2].done);
  EXPECT_EQ(d.chunks[2].finish_reason, "stop");
  (*s)->Close();
}

}  // namespace
}  // namespace vantry::provider::deepseek
