#include "vantry/core/types.h"

#include <gtest/gtest.h>

namespace vantry::core {
namespace {

TEST(CoreJSON, ToolsStepsAndResults) {
  auto tool = NewTool("read", "", R"({"type": "object"})", nullptr);
  EXPECT_EQ(*base::json::Marshal(*tool), R"({"name":"read","parameters":{"type":"object"}})");
  EXPECT_EQ(*base::json::Marshal(ToolCall{}), R"({"tool_call_id":"","tool_name":"","input":""})");
  EXPECT_EQ(*base::json::Marshal(ToolResult{.tool_call_id = "1", .tool_name = "t", .error = "boom"}),
            R"({"tool_call_id":"1","tool_name":"t","output":"","error":"boom"})");

  StepResult step{.step_number = 1,
                  .finish_reason = "tool-calls",
                  .parts = chat::Parts{},
                  .tool_calls = {{.tool_call_id = "1", .tool_name = "t", .input = "{}"}}};
  std::string text = *base::json::Marshal(step);
  EXPECT_EQ(text,
            R"({"step_number":1,"finish_reason":"tool-calls","text":"",)"
            R"("tool_calls":[{"tool_call_id":"1","tool_name":"t","input":"{}"}],)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
  StepResult back;
  ASSERT_FALSE(base::json::Unmarshal(text, back));
  EXPECT_EQ(back.tool_calls, step.tool_calls);

  GenerateResult result{.finish_reason = "stop", .text = "hi", .steps = {StepResult{}}};
  EXPECT_EQ(*base::json::Marshal(result),
            R"({"finish_reason":"stop","text":"hi","steps":[{"step_number":0,"finish_reason":"","text":"",)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}}],)"
            R"("total_usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
}

}  // namespace
}  // namespace vantry::core
