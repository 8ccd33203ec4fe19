#include "vantry/runtime/config.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vantry::runtime {
namespace {

TEST(ConfigTest, ProviderByIDIsExact) {
  Config c{.providers = {{"anthropic", ProviderConfig{.id = "anthropic"}}}};
  EXPECT_TRUE(c.ProviderByID("anthropic"));
  EXPECT_FALSE(c.ProviderByID("Anthropic"));
  EXPECT_FALSE(c.ProviderByID(" anthropic"));
  EXPECT_FALSE(Config{}.ProviderByID("anthropic"));
}

TEST(ConfigTest, JSONFormsLeaveEmptyMembersOut) {
  EXPECT_EQ(*base::json::Marshal(AuthConfig{}), "{}");
  EXPECT_EQ(*base::json::Marshal(CostConfig{}), "{}");
  EXPECT_EQ(*base::json::Marshal(ModelConfig{}), R"({"id":"","cost":{}})");
  EXPECT_EQ(*base::json::Marshal(Config{}), "{}");
  EXPECT_EQ(*base::json::Marshal(ProviderConfig{}),
            R"({"ID":"","Class":"","BaseURL":"","Auth":{},"Headers":null,"Insecure":false,)"
            R"("Timeout":0,"Options":null,"Models":null})");
}

TEST(ConfigTest, RoundTrip) {
  Config c{.default_provider = "p",
           .providers = {{"p", ProviderConfig{.id = "p",
                                              .class_name = "openai",
                                              .auth = {.type = "api_key", .api_key_env = "P_KEY"},
                                              .timeout = 1500,
                                              .options = {{"api_version", "2024-06-01"}},
                                              .models = {ModelConfig{.id = "m",
                                                                     .context_window = 128000,
                                                                     .reasoning = true,
                                                                     .cost = {.input = 1.5},
                                                                     .extra = {{"k", 2}}}}}}},
           .catalog_url = "http://127.0.0.1/c.json"};
  std::string text = *base::json::Marshal(c);
  Config back;
  ASSERT_FALSE(base::json::Unmarshal(text, back)) << text;
  EXPECT_EQ(*base::json::Marshal(back), text);
  const ProviderConfig& p = back.providers.at("p");
  EXPECT_EQ(p.auth.api_key_env, "P_KEY");
  EXPECT_EQ(p.options.at("api_version"), "2024-06-01");
  EXPECT_EQ(p.models.at(0).cost.input, 1.5);
}

}  // namespace
}  // namespace vantry::runtime
