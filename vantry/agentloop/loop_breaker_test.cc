// The loop breaker: call keys, the streak and its refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vantry/agentloop/agentloop_internal.h"

namespace vantry::agentloop {
namespace {

std::string Hint(std::string_view tool, int streak) {
  return fmt::format(
      "This exact {} call has now been made {} times in a row with identical arguments. If repeating it is "
      "genuinely necessary (e.g. re-running the same test, polling for a state change), call it again with an "
      "added top-level argument \"repeat_justification\": \"<short reason>\" explaining why - otherwise, try a "
      "different approach.",
      tool, streak);
}

TEST(ParseToolCallKey, CanonicalArgumentsWithoutTheJustification) {
  using namespace std::string_literals;
  struct Case {
    std::string args, key, justification;
  } cases[] = {
      {R"({"b": 1, "a": "x"})", "read\0{\"a\":\"x\",\"b\":1}"s, ""},
      {R"({"a":"x","b":1.0})", "read\0{\"a\":\"x\",\"b\":1}"s, ""},
      {R"({"n": 1e2, "f": [1.50, {"z":true,"y":null}]})", "read\0{\"f\":[1.5,{\"y\":null,\"z\":true}],\"n\":100}"s, ""},
      {R"({"path":"a","repeat_justification":"  polling CI \n"})", "read\0{\"path\":\"a\"}"s, "polling CI"},
      {R"({"path":"a","repeat_justification":7})", "read\0{\"path\":\"a\"}"s, ""},
      {R"({"path":"a","repeat_justification":"x","repeat_justification":"   "})", "read\0{\"path\":\"a\"}"s, ""},
      {R"({"a":1,"a":2})", "read\0{\"a\":2}"s, ""},
      {"not json", "read\0not json"s, ""},
      {R"(["a", 1])", "read\0[\"a\", 1]"s, ""},
      {R"({"n":1e999,"repeat_justification":"why"})", "read\0{\"n\":1e999,\"repeat_justification\":\"why\"}"s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto [key, just] = parseToolCallKey("read", c.args);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(just, c.justification);
  }
}

TEST(LoopState, RefusesThenStopsARunawayRepeat) {
  loopState s;
  const std::string args = R"({"path":"a.go"})";
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(s.check("read", args).refused) << i;
  auto v = s.check("read", args);
  EXPECT_TRUE(v.refused);
  EXPECT_EQ(v.message, Hint("read", 4));
  v = s.check("read", R"({ "path" : "a.go" })");  // same key in another layout
  EXPECT_EQ(v.message, Hint("read", 5));
  EXPECT_FALSE(s.hardStop);
  v = s.check("read", args);
  EXPECT_TRUE(v.refused);
  EXPECT_TRUE(s.hardStop);
  const std::string stop =
      "tool \"read\" was called 6 times in a row with identical arguments and blocked 3 times without ever being "
      "justified - stopping the run to avoid a runaway loop";
  EXPECT_EQ(v.message, stop);
  EXPECT_EQ(s.message, stop);
  // Another identical call in the same step updates the stored message.
  s.check("read", args);
  EXPECT_EQ(s.message, "tool \"read\" was called 7 times in a row with identical arguments and blocked 4 times "
                       "without ever being justified - stopping the run to avoid a runaway loop");
}

TEST(LoopState, JustificationAndOtherCallsResetTheCount) {
  loopState s;
  const std::string args = R"({"command":"go test ./..."})";
  for (int i = 0; i < 3; ++i) s.check("shell", args);
  EXPECT_FALSE(s.check("shell", R"({"command":"go test ./...","repeat_justification":"flaky"})").refused);
  EXPECT_EQ(s.streak, 4);
  auto v = s.check("shell", args);
  EXPECT_EQ(v.message, Hint("shell", 5));
  EXPECT_EQ(s.blockedN, 1);
  EXPECT_TRUE(s.check("shell", R"({"command":"go test ./...","repeat_justification":" \t"})").refused);
  EXPECT_EQ(s.blockedN, 2);
  EXPECT_FALSE(s.check("shell", R"({"command":"go test ./...","repeat_justification":"again"})").refused);
  EXPECT_EQ(s.blockedN, 0);

  EXPECT_FALSE(s.check("read", args).refused);  // another tool, same arguments
  EXPECT_EQ(s.streak, 1);
  EXPECT_FALSE(s.check("shell", args).refused);
  EXPECT_EQ(s.streak, 1);
}

TEST(LoopBrokenToolSet, RefusedCallsDoNotRun) {
  loopState s;
  int runs = 0;
  core::ToolSet in{{"grep", core::NewTool("grep", "", "", [&](const base::Context&, const std::string&) {
                      ++runs;
                      return base::Result<std::string>("hit");
                    })}};
  core::ToolSet out = loopBrokenToolSet(in, s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out["grep"]->description, "");
  for (int i = 0; i < 6; ++i) {
    auto r = out["grep"]->execute(base::Context::Background(), R"({"pattern":"x"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r == "hit", i < 3) << i;
  }
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(s.hardStop);
}

}  // namespace
}  // namespace vantry::agentloop
