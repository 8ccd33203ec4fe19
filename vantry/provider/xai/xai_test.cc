// xAI's differences from the family (told on Groq): the "/v1" request path
// under a bare host, the "xai" reasoning option, no "parallel_tool_calls",
// its warning text.
#include "vantry/provider/xai/xai.h"

#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/testutil.h"

namespace vantry::provider::xai {
namespace {

using base::testsupport::FakeHttpServer;

chat::Request WithOptions(chat::ProviderOption entry) {
  chat::Request req{.model = "grok-4", .messages = {{.role = "user", .content = "q"}}, .tools = {{.name = "t"}}};
  req.provider_options["xai"] = std::move(entry);
  req.provider_options["openai"] = nlohmann::json{{"reasoning_effort", "ignored"}};
  return req;
}

TEST(XaiTest, DefaultBase) {
  base::Result<std::unique_ptr<Provider>> p = New({.api_key = "k"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->base_url(), "https://api.x.ai");
}

TEST(XaiTest, ReasoningEffort) {
  struct Case {
    std::string name;
    chat::ProviderOption entry;
    std::string member;
  };
  std::vector<Case> cases = {
      {"typed", chat::ProviderOption::Of(Options{.reasoning_effort = "high"}), R"("reasoning_effort":"high",)"},
      {"reference", chat::ProviderOption::Ref(std::make_shared<const Options>(Options{.reasoning_effort = "low"})),
       R"("reasoning_effort":"low",)"},
      {"generic", nlohmann::json{{"Reasoning_Effort", "none"}}, R"("reasoning_effort":"none",)"},
      {"image keys only", nlohmann::json{{"image_format", "url"}}, ""},
      {"absent", chat::ProviderOption(), ""},
  };
  FakeHttpServer server;
  server.Reply("POST", "/v1/chat/completions", {.body = R"({"choices":[]})"});
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url() + "/"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    base::Result<chat::Response> r = p->Chat(base::Context::Background(), WithOptions(cases[i].entry));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server.Requests().at(i).body,
              R"({"messages":[{"role":"user","content":"q"}],"model":"grok-4",)" + cases[i].member +
                  R"("stream":false,"tools":[{"function":{"name":"t"},"type":"function"}]})");
  }
}

TEST(XaiTest, UnreadableOptionsFailTheCall) {
  FakeHttpServer server;
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url()});
  for (nlohmann::json entry : {nlohmann::json{{"reasoning_effort", 3}}, nlohmann::json("high")}) {
    SCOPED_TRACE(entry.dump());
    base::Result<chat::Response> r = p->Chat(base::Context::Background(), WithOptions(entry));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("xai: extract provider options: chat.ProviderOptionsFor[xai.Options]: "
                                                "unmarshal: "))
        << r.error().message();
    EXPECT_FALSE(base::Is(r.error(), chat::ErrInvalidRequest));
  }
  // The family's checks come first.
  chat::Request req = WithOptions(nlohmann::json("high"));
  req.tool_choice = chat::ToolChoice{.type = "any"};
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "xai: unknown tool_choice type \"any\": chat: invalid request");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(XaiTest, ReasoningWarning) {
  FakeHttpServer server;
  server.Reply("POST", "/v1/chat/completions", {.body = R"({"choices":[]})"});
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url()});
  base::Result<chat::Response> r = p->Chat(
      base::Context::Background(),
      {.model = "m", .messages = {{.role = "assistant", .parts = chat::Parts{chat::ReasoningPart{.text = "r"}}}}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].message,
            "xai: ReasoningPart on assistant input dropped; xAI has no reasoning replay mechanism");
}

}  // namespace
}  // namespace vantry::provider::xai
