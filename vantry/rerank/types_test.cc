#include "vantry/rerank/types.h"

#include <gtest/gtest.h>

namespace vantry::rerank {
namespace {

template <typename T>
std::string JSON(const T& v) {
  base::Result<std::string> s = base::json::Marshal(v);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : "";
}

TEST(RerankRecords, JSONForms) {
  EXPECT_EQ(JSON(Request{.model = "r", .query = "q", .documents = {"d"}}),
            R"({"model":"r","query":"q","documents":["d"]})");
  EXPECT_EQ(JSON(Request{.top_n = -1}), R"({"model":"","query":"","documents":[],"top_n":-1})");
  EXPECT_EQ(JSON(Response{}), R"({"ranking":[]})");
  Response full{.model = "r", .ranking = {{.original_index = 2, .score = 0.5, .document = "c"}}, .warnings = {"w"}};
  std::string text = JSON(full);
  EXPECT_EQ(text, R"({"model":"r","ranking":[{"original_index":2,"score":0.5,"document":"c"}],"warnings":["w"]})");
  Response back;
  ASSERT_FALSE(base::json::Unmarshal(text, back));
  EXPECT_EQ(JSON(back), text);
}

}  // namespace
}  // namespace vantry::rerank
