#include "vantry/provider/chatcompletions/support.h"

#include <gtest/gtest.h>

namespace vantry::provider::chatcompletions {
namespace {

TEST(ParseFirstValue, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string text;
    std::string want;  // the value's text, or the error
  };
  std::vector<Case> cases = {
      {R"( {"a":"}{"} {"b")", R"({"a":"}{"})"},
      {R"(["x\"]", 1] trailing)", R"(["x\"]", 1])"},
      {"42 43", "42"},
      {"  \n", "EOF"},
      {R"({"a": [1, 2)", "unexpected EOF"},
      {R"({"a": x, "b": [)", "invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    base::Result<base::json::Document> doc = ParseFirstValue(c.text);
    std::string got = doc.ok() ? std::string(doc->root().raw()) : doc.error().message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Object, WritesMembersInAscendingOrder) {
  Object inner;
  inner.Set("z", 1);
  inner.SetRaw("a", R"({"k": [1, 2]})");
  Object o;
  o.Set("temperature", 0.7f);
  o.Set("b", inner);
  o.Set("a", std::string("x"));
  o.Set("a", std::string("replaced"));
  base::Result<std::string> text = base::json::Marshal(o);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"a":"replaced","b":{"a":{"k":[1,2]},"z":1},"temperature":0.7})");
  o.SetRaw("bad", "{");
  EXPECT_FALSE(base::json::Marshal(o).ok());
}

}  // namespace
}  // namespace vantry::provider::chatcompletions
