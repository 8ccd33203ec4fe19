#include "vantry/embed/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantry::embed {
namespace {

template <typename T>
std::string JSON(const T& v) {
  base::Result<std::string> s = base::json::Marshal(v);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : "";
}

TEST(EmbedRecords, JSONForms) {
  EXPECT_EQ(JSON(Request{.model = "m", .inputs = {"a", "b"}}), R"({"model":"m","inputs":["a","b"]})");
  EXPECT_EQ(JSON(Request{.provider_options = {{"openai", nlohmann::json{{"dimensions", 8.0}}}}}),
            R"({"model":"","inputs":[],"provider_options":{"openai":{"dimensions":8}}})");
  EXPECT_EQ(JSON(Response{}), R"({"embeddings":[],"usage":{"prompt_tokens":0,"total_tokens":0}})");
  Response full{.model = "e",
                .embeddings = {{.index = 1, .vector = {0.1f, -2.5f}}},
                .usage = {.prompt_tokens = 3, .total_tokens = 4}};
  std::string text = JSON(full);
  EXPECT_EQ(text,
            R"({"model":"e","embeddings":[{"index":1,"vector":[0.1,-2.5]}],)"
            R"("usage":{"prompt_tokens":3,"total_tokens":4}})");
  Response back;
  ASSERT_FALSE(base::json::Unmarshal(R"({"MODEL":"e","embeddings":[{"index":1,"vector":[0.1,-2.5]}],)"
                                     R"("usage":{"prompt_tokens":3,"total_tokens":4},"extra":1})",
                                     back));
  EXPECT_EQ(JSON(back), text);
}

TEST(EmbedRecords, Sentinels) {
  EXPECT_STREQ(ErrInvalidRequest.text, "embed: invalid request");
  EXPECT_STREQ(ErrProviderUnavailable.text, "embed: provider unavailable");
  EXPECT_STREQ(ErrRateLimited.text, "embed: rate limited");
  EXPECT_STREQ(ErrAuthFailed.text, "embed: authentication failed");
  base::Error wrapped = base::Wrap(base::Errorf("x: {}", base::W{ErrRateLimited}), "outer");
  EXPECT_TRUE(base::Is(wrapped, ErrRateLimited));
  EXPECT_FALSE(base::Is(wrapped, ErrAuthFailed));
}

}  // namespace
}  // namespace vantry::embed
