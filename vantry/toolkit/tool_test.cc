#include "vantry/toolkit/tool.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "vantry/toolkit/tools.h"
#include "vantry/toolkit/toolkit_test_util.h"

namespace vantry::toolkit {
namespace {

Tool Named(const std::string& name, Executor exec) {
  Tool t;
  t.schema = {name, "d", R"({"type":"object"})"};
  t.execute = std::move(exec);
  return t;
}

Executor Answer(std::string text) {
  return [text](const base::Context&, const std::string&, UIBridge&) -> base::Result<Result> {
    return Result{.content = text};
  };
}

TEST(RegistryTest, RegisterRules) {
  Registry r;
  EXPECT_EQ(r.Register(Tool{}).message(), "tool name is required");
  EXPECT_EQ(r.Register(Named("x", nullptr)).message(), "tool executor is required");
  EXPECT_FALSE(r.Register(Named("x", Answer("first"))));
  EXPECT_EQ(r.Register(Named("x", Answer("second"))).message(), "tool \"x\" is already registered");
  ASSERT_EQ(r.All().size(), 1u);
  EXPECT_EQ(testing::Call(r.All()[0], "{}").content, "first");
}

TEST(RegistryTest, Builtins) {
  Registry r;
  ASSERT_FALSE(RegisterBuiltins(r, "/w", {}));
  std::vector<std::string> names;
  for (const Tool& t : r.All()) {
    names.push_back(t.schema.name);
    EXPECT_EQ(t.source, "builtin");
    SCOPED_TRACE(t.schema.name);
    base::Result<std::string> canonical = base::json::CanonicalJSON(t.schema.parameters);
    EXPECT_TRUE(canonical.ok()) << canonical.error().message();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "shell", "grep", "find"}));
  const std::vector<Tool> all = r.All();
  EXPECT_EQ(all[0].schema.description,
            "Read file contents. Omitted limits return at most 400 lines; set full:true only when the complete file "
            "is genuinely needed. Output is always capped at 2000 lines or 50.0KB and includes a continuation "
            "offset.");
  EXPECT_NE(all[3].schema.description.find("truncated to the last 2000 lines or 50.0KB (whichever"),
            std::string::npos);
  EXPECT_NE(all[4].schema.description.find("capped at 100 matches (adjustable via limit) and long lines are "
                                           "truncated to 500 chars."),
            std::string::npos);
  EXPECT_NE(all[5].schema.description.find("truncated to 2000 results or 50.0KB"), std::string::npos);

  Registry taken;
  ASSERT_FALSE(taken.Register(Named("read", Answer("mine"))));
  EXPECT_EQ(RegisterBuiltins(taken, "/w", {}).message(), "tool \"read\" is already registered");
  EXPECT_EQ(taken.Count(), 1u);
}

TEST(CoreToolSetTest, FailuresReachTheModelAsText) {
  base::testsupport::TempDir tmp;
  Registry r;
  ASSERT_FALSE(RegisterBuiltins(r, tmp.path(), {}));
  base::Error host = base::Error::New("disk on fire");
  ASSERT_FALSE(r.Register(Named("host", [host](const base::Context&, const std::string&,
                                               UIBridge&) -> base::Result<Result> { return host; })));
  core::ToolSet set = r.CoreToolSet(std::make_shared<HeadlessBridge>(std::nullopt, ""));
  ASSERT_EQ(set.size(), 7u);
  ASSERT_TRUE(set.at("read"));
  EXPECT_EQ(set.at("grep")->parameters, r.All()[4].schema.parameters);

  base::Result<std::string> bad = set.at("read")->execute(base::Context::Background(), "{not json");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, "invalid parameters: invalid character 'n' looking for beginning of object key string");

  base::Result<std::string> alive = set.at("host")->execute(base::Context::Background(), "{}");
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(*alive, "tool error: disk on fire");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Result<std::string> ended = set.at("host")->execute(ctx, "{}");
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().SameAs(host));
}

TEST(HeadlessBridgeTest, AnswersWithoutAUser) {
  std::mutex mu;
  std::string lines;
  base::Logger logger = base::Logger::JSON({.level = base::Level::kDebug, .sink = [&](std::string_view l) {
                                              std::lock_guard lock(mu);
                                              lines += l;
                                            }});
  HeadlessBridge b(logger, "s1");
  base::Context bg = base::Context::Background();
  EXPECT_EQ(b.SessionID(), "s1");
  EXPECT_TRUE(*b.Confirm(bg, "t", "m"));
  EXPECT_EQ(*b.Input(bg, "t", "p"), "");
  EXPECT_EQ(*b.Select(bg, "t", {}), "");
  EXPECT_EQ(*b.Select(bg, "t", {"a", "b"}), "a");
  b.Log("chunk text");
  b.Notify("done", "warn");
  EXPECT_NE(lines.find(R"("level":"DEBUG","msg":"tool output","chunk":"chunk text"})"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("level":"INFO","msg":"tool notify","level":"warn","title":"done"})"), std::string::npos)
      << lines;

  HeadlessBridge quiet(std::nullopt, "");
  quiet.Log("ignored");
  quiet.Notify("t", "info");
}

}  // namespace
}  // namespace vantry::toolkit
