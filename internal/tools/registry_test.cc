#include "internal/tools/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace ostrel::tools {
namespace {

Handler Echo() {
  return [](const base::Context&, const std::map<std::string, Value>& args) -> base::Result<Value> {
    return Value(args);
  };
}

ToolEntry Entry(std::string name, std::string toolset = "") {
  return ToolEntry{.name = std::move(name), .toolset = std::move(toolset), .handler = Echo()};
}

std::vector<std::string> Names(const std::vector<ToolEntry>& entries) {
  std::vector<std::string> out;
  for (const ToolEntry& e : entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RegistryTest, BatchesRegisterAllOrNothing) {
  std::unique_ptr<Registry> reg = NewRegistry();
  Registry& r = *reg;
  EXPECT_TRUE(r.All().empty());
  EXPECT_FALSE(r.RegisterBatch({}));
  EXPECT_TRUE(r.All().empty());

  base::Error dup = r.RegisterBatch({Entry("a"), Entry("a")});
  ASSERT_TRUE(dup);
  EXPECT_TRUE(base::Is(dup, ErrDuplicateTool));
  EXPECT_EQ(dup.message(), "duplicate tool name: \"a\"");
  EXPECT_TRUE(r.All().empty());

  ASSERT_FALSE(r.Register(Entry("a")));
  base::Error clash = r.RegisterBatch({Entry("b"), Entry("a")});
  EXPECT_TRUE(base::Is(clash, ErrDuplicateTool));
  EXPECT_EQ(clash.message(), "duplicate tool name: \"a\"");
  EXPECT_FALSE(r.Get("b").has_value());

  // Validation comes first and names the first fault.
  base::Error invalid = r.RegisterBatch({Entry("c"), ToolEntry{}});
  EXPECT_EQ(invalid.message(), "ToolEntry.Name is required");
  EXPECT_FALSE(r.Get("c").has_value());
  EXPECT_EQ(r.Register(ToolEntry{.name = "d"}).message(), "ToolEntry.Handler is required (tool \"d\")");

  r.Unregister(std::vector<std::string>{"a", "missing"});
  EXPECT_FALSE(r.Get("a").has_value());
  EXPECT_FALSE(r.Register(Entry("a")));
}

TEST(RegistryTest, CopiesAreIndependent) {
  Registry r;
  ToolEntry e = Entry("t");
  e.schema = {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}};
  e.requires_env = {"SOME_VAR"};
  ASSERT_FALSE(r.Register(e));

  std::optional<ToolEntry> got = r.Get("t");
  ASSERT_TRUE(got.has_value());
  got->schema["properties"]["x"]["type"] = "number";
  got->requires_env.push_back("OTHER");
  std::optional<ToolEntry> again = r.Get("t");
  EXPECT_EQ(again->schema.at("properties")["x"]["type"], "string");
  EXPECT_EQ(again->requires_env.size(), 1u);
}

TEST(RegistryTest, SelectionByToolsetAndAvailability) {
  Registry r;
  ToolEntry off = Entry("off", "ops");
  off.check_fn = [] { return false; };
  ToolEntry needs_env = Entry("env", "ops");
  needs_env.requires_env = {"OSTREL_TOOLS_TEST_SURELY_UNSET"};
  ASSERT_FALSE(r.RegisterBatch({off, needs_env, Entry("plain")}));

  EXPECT_EQ(Names(r.ByToolset("ops")), (std::vector<std::string>{"env", "off"}));
  EXPECT_EQ(Names(r.ByToolset("")), (std::vector<std::string>{"plain"}));
  EXPECT_TRUE(r.ByToolset("Ops").empty());
  EXPECT_EQ(Names(r.Available()), (std::vector<std::string>{"env", "plain"}));

  // A check may use the registry itself: checks run without its lock.
  ToolEntry reentrant = Entry("reentrant");
  reentrant.check_fn = [&r] { return r.Get("plain").has_value(); };
  ASSERT_FALSE(r.Register(reentrant));
  EXPECT_EQ(Names(r.Available()), (std::vector<std::string>{"env", "plain", "reentrant"}));
}

TEST(RegistryTest, SchemaOverride) {
  ToolEntry e = Entry("t");
  e.schema = {{"type", "object"}};
  EXPECT_EQ(e.ResolvedSchema(), e.schema);
  e.dynamic_schema_overrides = [](const JSONSchema& s) {
    JSONSchema out = s;
    out["description"] = "overridden";
    return out;
  };
  EXPECT_EQ(e.ResolvedSchema().at("description"), "overridden");
  EXPECT_EQ(e.schema.count("description"), 0u);
}

TEST(RegistryTest, ClassificationText) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "default"}, {1, "idempotent"}, {2, "mutating"}, {3, "idempotent|mutating"}, {4, "unknown"}, {5, "idempotent"},
  };
  for (const auto& [bits, text] : cases) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(ToolClassification{bits}.String(), text);
  }
  EXPECT_TRUE(ClassIdempotent.IsIdempotent());
  EXPECT_TRUE(ClassMutating.IsMutating());
}

TEST(RegistryTest, MarshalJSON) {
  base::Result<std::string> minimal = Entry("t").MarshalJSON();
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(*minimal, R"({"name":"t","is_async":false,"description":""})");

  ToolEntry full = Entry("t", "ops");
  full.schema = {{"type", "object"}, {"properties", Value::object()}};
  full.requires_env = {"A"};
  full.classification = ToolClassification{3};
  full.is_async = true;
  full.description = "a <tool>";
  full.emoji = "x";
  full.max_result_size_chars = 100;
  base::Result<std::string> text = full.MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"name":"t","toolset":"ops","schema":{"properties":{},"type":"object"},"requires_env":["A"],)"
            R"("classification":3,"is_async":true,"description":"a \u003ctool\u003e","emoji":"x",)"
            R"("max_result_size_chars":100})");
}

}  // namespace
}  // namespace ostrel::tools
