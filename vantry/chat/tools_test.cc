#include "vantry/chat/tools.h"

#include <gtest/gtest.h>

namespace vantry::chat {
namespace {

}  // namespace
void PrintTo(const ToolCall& c, std::ostream* os) { *os << "{" << c.id << "," << c.name << "," << c.arguments << "}"; }
namespace {

TEST(AssembleToolCalls, Cases) {
  const struct {
    const char* name;
    std::vector<ToolCallDelta> deltas;
    std::vector<ToolCall> want;
  } cases[] = {
      {"none", {}, {}},
      {"indices 1,0,1 sorted, pieces joined in arrival order",
       {{.index = 1, .id = "b", .name = "read", .args_delta = "{\"p\":"},
        {.index = 0, .id = "a", .name = "ls", .args_delta = "{}"},
        {.index = 1, .args_delta = "1}"}},
       {{"a", "ls", "{}"}, {"b", "read", "{\"p\":1}"}}},
      {"no id gives call_<index>", {{.index = 2, .name = "x"}}, {{"call_2", "x", ""}}},
      {"later name wins, empty keeps",
       {{.index = 0, .name = "first"}, {.index = 0, .name = "second"}, {.index = 0, .id = "id"}},
       {{"id", "second", ""}}},
      {"negative index first", {{.index = 3}, {.index = -1}}, {{"call_-1", "", ""}, {"call_3", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AssembleToolCalls(c.deltas), c.want);
  }
}

TEST(ToolJSON, ParametersEmbeddedAndArgumentsAsString) {
  auto tool = base::json::Marshal(Tool{.name = "read", .parameters = "{ \"type\" : \"object\",\n \"b\": [1, 2] }"});
  ASSERT_TRUE(tool.ok()) << tool.error().message();
  EXPECT_EQ(*tool, R"({"name":"read","parameters":{"type":"object","b":[1,2]}})");
  EXPECT_EQ(*base::json::Marshal(Tool{.name = "x"}), R"({"name":"x"})");

  EXPECT_EQ(*base::json::Marshal(ToolCall{.id = "c1", .name = "read", .arguments = R"({"path":"a<b"})"}),
            R"({"id":"c1","name":"read","arguments":"{\"path\":\"a\u003cb\"}"})");
  EXPECT_EQ(*base::json::Marshal(ToolChoice{.type = ToolChoiceAuto}), R"({"type":"auto"})");
  EXPECT_EQ(*base::json::Marshal(ToolCallDelta{.index = 0}), R"({"index":0})");

  Tool back;
  ASSERT_FALSE(base::json::Unmarshal(R"({"NAME":"read","parameters":{"type": "object"}})", back));
  EXPECT_EQ(back.name, "read");
  EXPECT_EQ(back.parameters, R"({"type": "object"})");
}

}  // namespace
}  // namespace vantry::chat
