#include "vantry/chat/types.h"

#include <gtest/gtest.h>

namespace vantry::chat {
namespace {

TEST(Message, GetPartsAndText) {
  const struct {
    const char* name;
    Message msg;
    std::optional<std::size_t> want_parts;  // nullopt: absent
    std::string want_text;
  } cases[] = {
      {"content only", Message{.role = RoleUser, .content = "hello"}, 1, "hello"},
      {"content with present empty parts", Message{.role = RoleUser, .content = "hello", .parts = Parts{}}, 0, ""},
      {"nothing", Message{.role = RoleUser}, std::nullopt, ""},
      {"parts win over content",
       Message{.content = "ignored", .parts = Parts{TextPart{.text = "a"}, ImagePart{.url = "u"}, TextPart{.text = "b"}}},
       3, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Parts> got = c.msg.GetParts();
    ASSERT_EQ(got.has_value(), c.want_parts.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.want_parts);
    }
    EXPECT_EQ(c.msg.Text(), c.want_text);
  }
  std::optional<Parts> one = Message{.content = "hello"}.GetParts();
  EXPECT_EQ(std::get<TextPart>(one->at(0)).text, "hello");
}

template <typename T>
std::string JSON(const T& v) {
  base::Result<std::string> s = base::json::Marshal(v);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : "";
}

TEST(RecordsJSON, Write) {
  EXPECT_EQ(JSON(Response{}), R"({"content":"","usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
  EXPECT_EQ(JSON(Chunk{}), "{}");
  EXPECT_EQ(JSON(Chunk{.usage = Usage{}}), R"({"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
  EXPECT_EQ(JSON(Chunk{.tool_call_deltas = {{.index = 0, .args_delta = "{"}}, .done = true}),
            R"({"tool_call_deltas":[{"index":0,"args_delta":"{"}],"done":true})");
  EXPECT_EQ(JSON(Usage{.prompt_tokens = 1, .completion_tokens = 2, .total_tokens = 3, .cache_creation_tokens = 4}),
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_creation_tokens":4})");
  EXPECT_EQ(JSON(Message{.role = RoleUser}), R"({"role":"user"})");
  EXPECT_EQ(JSON(Message{.role = RoleUser, .content = "c", .parts = Parts{}}), R"({"role":"user","content":"c"})");

  Message full{.role = RoleTool,
               .content = "out\xc3",
               .parts = Parts{TextPart{.text = "t"}},
               .name = "read",
               .tool_calls = {{.id = "1", .name = "n", .arguments = "{}"}},
               .tool_call_id = "1",
               .provider_options = {{"openai", nlohmann::json{{"b", 1}, {"a", true}}}, {"anthropic", nlohmann::json("x")}}};
  EXPECT_EQ(JSON(full),
            R"({"role":"tool","content":"out\ufffd","parts":[{"type":"text","text":"t"}],"name":"read",)"
            R"("tool_calls":[{"id":"1","name":"n","arguments":"{}"}],"tool_call_id":"1",)"
            R"("provider_options":{"anthropic":"x","openai":{"a":true,"b":1}}})");

  Request req{.model = "m",
              .max_tokens = 5,
              .temperature = 0.1f,
              .stop = {"x"},
              .tools = {{.name = "t", .parameters = R"({"type":"object"})"}},
              .tool_choice = ToolChoice{.type = ToolChoiceTool, .name = "t"},
              .metadata = {{"z", "1"}, {"a", "2"}}};
  EXPECT_EQ(JSON(req),
            R"({"model":"m","messages":[],"max_tokens":5,"temperature":0.1,"stop":["x"],)"
            R"("tools":[{"name":"t","parameters":{"type":"object"}}],"tool_choice":{"type":"tool","name":"t"},)"
            R"("metadata":{"a":"2","z":"1"}})");
}

TEST(RecordsJSON, ReadRoundTrip) {
  Response r;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"ID":"r1","content":"hi","parts":[],"tool_calls":[{"id":"c","name":"n","arguments":"{\"a\":1}"}],)"
      R"("usage":{"prompt_tokens":3,"cached_tokens":2},"warnings":[{"message":"m","type":"unsupported-option"}],)"
      R"("provider_metadata":{"openai":{"id":"x","n":1.5,"l":[1,null]},"gone":null},"unknown":7})",
      r));
  EXPECT_EQ(r.id, "r1");
  ASSERT_TRUE(r.parts);  // present and empty
  EXPECT_TRUE(r.parts->empty());
  EXPECT_EQ(r.tool_calls.at(0).arguments, R"({"a":1})");
  EXPECT_EQ(r.usage, (Usage{.prompt_tokens = 3, .cached_tokens = 2}));
  ASSERT_EQ(r.warnings.size(), 1u);
  const nlohmann::json* meta = r.provider_metadata.at("openai").json();
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->at("n").get<double>(), 1.5);
  EXPECT_FALSE(r.provider_metadata.at("gone").has_value());
  EXPECT_EQ(JSON(r.provider_metadata.at("openai")), R"({"id":"x","l":[1,null],"n":1.5})");

  Message m;
  ASSERT_FALSE(base::json::Unmarshal(R"({"role":"assistant","parts":null})", m));
  EXPECT_FALSE(m.parts);

  Chunk c;
  ASSERT_FALSE(base::json::Unmarshal(R"({"delta":"d","usage":{"total_tokens":0},"done":true})", c));
  EXPECT_TRUE(c.usage.has_value());
  EXPECT_TRUE(c.done);

  base::Error err = base::json::Unmarshal(R"({"parts":[{"type":"video"}]})", m);
  EXPECT_TRUE(base::Is(err, ErrInvalidPart));
}

}  // namespace
}  // namespace vantry::chat
