#include "vantry/toolkit/tool.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/testsupport/golden.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"
#include "vantry/toolkit/toolkit_test_util.h"

namespace vantry::toolkit {
namespace {

Tool Named(const std::string& name, Executor exec) {
  Tool t;
  t.schema = std::make_shared<const Schema>(Schema{name, "d", R"({"type":"object"})"});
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
    names.push_back(t.schema->name);
    EXPECT_EQ(t.source, "builtin");
    SCOPED_TRACE(t.schema->name);
    base::Result<std::string> canonical = base::json::CanonicalJSON(t.schema->parameters);
    EXPECT_TRUE(canonical.ok()) << canonical.error().message();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "shell", "grep", "find"}));
  // The descriptions offered to the model, word for word.
  const char* descriptions[] = {
      "Read file contents. Omitted limits return at most 400 lines; set full:true only when the complete file is "
      "genuinely needed. Output is always capped at 2000 lines or 50.0KB and includes a continuation offset.",
      "Create or overwrite a file with the given content. Creates parent directories as needed. Set overwrite to "
      "true to replace an existing file; otherwise the tool will refuse to overwrite.",
      "Edit an existing file using exact text replacement. Each edit specifies old_text (must match exactly "
      "including whitespace) and new_text. Every old_text is matched against the original file and must be unique "
      "in it; set replace_all to true to replace every occurrence instead. Edits must not overlap - merge nearby "
      "changes into one edit. All edits are validated first and applied atomically: on any failure the file is "
      "left unchanged.",
      "Execute a shell command. Uses PowerShell on Windows, bash on Linux/macOS. Returns stdout and stderr, "
      "truncated to the last 2000 lines or 50.0KB (whichever is hit first); when truncated, the full output is "
      "saved to a temp file whose path is included in the notice. Use for builds, tests, git, and other commands - "
      "prefer the dedicated grep, find, and read tools for searching and reading files.",
      "Search file contents for a regex pattern using ripgrep (rg). Respects .gitignore. Returns matching lines "
      "with file paths and line numbers. Supports alternation (e.g. 'foo|bar') and full regex syntax. Use "
      "context_before/context_after to show surrounding lines. Output is capped at 100 matches (adjustable via "
      "limit) and long lines are truncated to 500 chars.",
      "Find files and directories by name pattern, or list a directory's contents. Respects .gitignore when fd is "
      "available. Returns a list of matching paths, truncated to 2000 results or 50.0KB (whichever is hit first). "
      "Omit pattern and set max_depth:1 to list a single directory. Use exclude to skip unwanted directories.",
  };
  // The argument properties in the schema's order, and the required ones.
  const char* shapes[] = {
      "path file offset limit full | ",
      "path content overwrite | path content",
      "path edits | path edits",
      "command timeout | command",
      "pattern path include literal limit case_sensitive context_before context_after | pattern",
      "path pattern type max_depth exclude | ",
  };
  const std::vector<Tool> all = r.All();
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].schema->name);
    EXPECT_EQ(all[i].schema->description, descriptions[i]);
    base::Result<base::json::Document> doc = base::json::Parse(all[i].schema->parameters);
    ASSERT_TRUE(doc.ok());
    std::string shape;
    const base::json::Value* props = doc->root().Find("properties");
    ASSERT_NE(props, nullptr);
    for (const base::json::Value::Member& m : props->members()) shape += m.key + " ";
    shape += "|";
    if (const base::json::Value* req = doc->root().Find("required")) {
      for (const base::json::Value& v : req->items()) shape += " " + v.str();
    } else {
      shape += " ";
    }
    EXPECT_EQ(shape, shapes[i]);
  }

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
  EXPECT_EQ(set.at("grep")->parameters, r.All()[4].schema->parameters);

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

TEST(RegistryTest, RemovalKeepsOrderAndToolSetsOutliveTheRegistry) {
  core::ToolSet set;
  {
    Registry r;
    for (const char* name : {"a", "b", "c", "d"}) ASSERT_FALSE(r.Register(Named(name, Answer(name))));
    Tool plugin = Named("p", Answer("p"));
    plugin.source = "plug";
    ASSERT_FALSE(r.Register(std::move(plugin)));
    EXPECT_TRUE(r.Unregister("b"));
    EXPECT_FALSE(r.Unregister("b"));
    ASSERT_FALSE(r.Register(Named("b", Answer("b2"))));
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"a", "c", "d", "p", "b"}));
    set = r.CoreToolSet(std::make_shared<HeadlessBridge>(std::nullopt, ""));
    r.UnregisterPluginTools("plug");
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"a", "c", "d", "b"}));
    EXPECT_TRUE(r.Unregister("a"));
  }
  ASSERT_EQ(set.size(), 5u);
  for (const auto& [name, want] : std::map<std::string, std::string>{{"a", "a"}, {"b", "b2"}, {"p", "p"}}) {
    base::Result<std::string> got = set.at(name)->execute(base::Context::Background(), "{}");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
}

TEST(RegistryTest, EachBuildHasItsOwnReadRecord) {
  // Two runs over one directory: a read in one does not let the other
  // overwrite the file.
  base::testsupport::TempDir tmp;
  testing::Write(tmp.path() + "/f.txt", "old\n");
  Registry first, second;
  ASSERT_FALSE(RegisterBuiltins(first, tmp.path(), {}));
  ASSERT_FALSE(RegisterBuiltins(second, tmp.path(), {}));
  core::ToolSet a = first.CoreToolSet(std::make_shared<HeadlessBridge>(std::nullopt, ""));
  core::ToolSet b = second.CoreToolSet(std::make_shared<HeadlessBridge>(std::nullopt, ""));
  const std::string write = R"({"path":"f.txt","content":"new\n","overwrite":true})";
  ASSERT_TRUE(a.at("read")->execute(base::Context::Background(), R"({"path":"f.txt"})").ok());
  base::Result<std::string> refused = b.at("write")->execute(base::Context::Background(), write);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(testing::ReadFile(tmp.path() + "/f.txt"), "old\n") << *refused;
  base::Result<std::string> wrote = a.at("write")->execute(base::Context::Background(), write);
  ASSERT_TRUE(wrote.ok());
  EXPECT_EQ(testing::ReadFile(tmp.path() + "/f.txt"), "new\n") << *wrote;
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

std::chrono::system_clock::time_point At(int year, unsigned month, unsigned day, int h, int m, int sec, int64_t ns) {
  const auto date = std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day));
  return std::chrono::system_clock::time_point(date) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(sec) + std::chrono::nanoseconds(ns);
}

// Go's JSON of the same records, written by tools/golden/toolkit (UTC times).
TEST(RecordJSONTest, Golden) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto started = At(2026, 12, 17, 20, 30, 9, 123456789);
  std::map<std::string, base::Result<std::string>> cases;
  cases.emplace("schema", base::json::Marshal(Schema{
                              "read", "Read <file> & more",
                              R"( { "type" : "object", "properties": {"b": {}, "a": {"type": "string"}} } )"}));
  cases.emplace("schema_empty", base::json::Marshal(Schema{}));
  cases.emplace("diff_empty", base::json::Marshal(DiffDetails{}));
  cases.emplace("result_empty", base::json::Marshal(Result{}));
  cases.emplace("result_error", base::json::Marshal(Result{.content = "edit failed",
                                                           .is_error = true,
                                                           .error_kind = "stale_edit",
                                                           .metric_labels = {{"backend", "rg"}}}));
  cases.emplace("result_full",
                base::json::Marshal(Result{
                    .content = "wrote \xff <x> & \u2028\n",
                    .details = DiffDetails{.path = "/w/a.txt", .old_content = "old\n", .new_content = "new <b>\n"},
                    .duration = std::chrono::milliseconds(1500),
                    .result_bytes = 51201,
                    .truncated = true,
                    .started_at = started,
                    .completed_at = At(2026, 12, 17, 20, 30, 10, 500000000)}));
  cases.emplace("result_empty_details", base::json::Marshal(Result{.content = "ok", .details = DiffDetails{}}));
  cases.emplace("result_started_only", base::json::Marshal(Result{.started_at = started}));
  cases.emplace("result_completed_only", base::json::Marshal(Result{.completed_at = At(1969, 12, 31, 23, 59, 59, 0)}));
  unsetenv("TZ");
  tzset();

  const auto rows = base::testsupport::ReadGoldenRows("vantry/toolkit/testdata/records.golden");
  ASSERT_EQ(rows.size(), cases.size());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    SCOPED_TRACE(row[0]);
    ASSERT_TRUE(cases.count(row[0]));
    const base::Result<std::string>& got = cases.at(row[0]);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, base::testsupport::Unhex(row[1]));
  }
}

TEST(SecretPatternsTest, WhatEachOneFinds) {
  struct Case {
    const char* name;
    const re2::RE2& re;
    std::string text;
    std::string match;  // empty: no match
    std::string name_group = {};
  };
  const Case cases[] = {
      {"bearer", reBearerToken(), "Authorization: Bearer ab.C-9_x rest", "Bearer ab.C-9_x"},
      {"bearer tab", reBearerToken(), "Bearer\tx", "Bearer\tx"},
      {"bearer lower case", reBearerToken(), "bearer abc", ""},
      {"bearer without token", reBearerToken(), "Bearer  /", ""},
      {"key of 20", reAPIKey(), "key=sk-abcdefghij0123456789/", "sk-abcdefghij0123456789"},
      {"key of 19", reAPIKey(), "sk-abcdefghij012345678", ""},
      {"key stops at underscore", reAPIKey(), "sk-abcdefghij012345678_9", ""},
      {"other prefix", reAPIKey(), "pk-abcdefghij0123456789", ""},
      {"env", reEnvSecret(), "export GITHUB_TOKEN=ghp_x1 next", "GITHUB_TOKEN=ghp_x1", "GITHUB_TOKEN"},
      {"env any case", reEnvSecret(), "db_Password=hunter2", "db_Password=hunter2", "db_Password"},
      {"env word inside", reEnvSecret(), "MONKEY=banana", "MONKEY=banana", "MONKEY"},
      {"env spaces", reEnvSecret(), "API_KEY = x", ""},
      {"env digit in name", reEnvSecret(), "X1_KEY=v", ""},
      {"env no secret word", reEnvSecret(), "PATH=/bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.re.ok()) << c.re.error();
    re2::StringPiece sub[2];
    const int n = 1 + c.re.NumberOfCapturingGroups();
    ASSERT_LE(n, 2);
    const bool matched = c.re.Match(c.text, 0, c.text.size(), RE2::UNANCHORED, sub, n);
    EXPECT_EQ(matched, !c.match.empty());
    if (!matched) continue;
    EXPECT_EQ(std::string(sub[0]), c.match);
    EXPECT_EQ(n > 1 ? std::string(sub[1]) : std::string(), c.name_group);
  }
}

}  // namespace
}  // namespace vantry::toolkit
