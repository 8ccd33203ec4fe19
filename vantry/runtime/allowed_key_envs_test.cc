// The operator's list of API-key variables: what it lets through, what it
// refuses, and that the bus connection's variables stay refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vantry/runtime/auth.h"
#include "vantry/runtime/runtime.h"

namespace vantry::runtime {
namespace {

// Installs a list for one test and lifts it afterwards.
struct ScopedAllowList {
  explicit ScopedAllowList(std::vector<std::string> names) { SetAllowedKeyEnvs(std::move(names)); }
  ~ScopedAllowList() { SetAllowedKeyEnvs(std::nullopt); }
};

TEST(AllowedKeyEnvsTest, OnlyListedVariablesAreReadAsKeys) {
  setenv("VANTRY_LISTED_KEY", "listed-value", 1);
  setenv("VANTRY_OTHER_TOKEN", "other-value", 1);
  setenv("NATS_TOKEN", "bus-value", 1);
  struct Case {
    const char* env;
    std::string want;  // the key, or the error text
    bool ok;
  };
  const std::string unlisted = " is refused: not listed in OSTREL_PROVIDER_KEYS";
  const Case cases[] = {
      {" VANTRY_LISTED_KEY ", "listed-value", true},
      {"VANTRY_OTHER_TOKEN", "api_key environment variable VANTRY_OTHER_TOKEN" + unlisted, false},
      {"vantry_listed_key", "api_key environment variable vantry_listed_key" + unlisted, false},
      {"NATS_TOKEN",
       "api_key environment variable NATS_TOKEN is refused: NATS_* variables hold the bus connection's credentials",
       false},
  };
  {
    ScopedAllowList allow({"VANTRY_LISTED_KEY", "NATS_TOKEN"});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.env);
      // A literal key does not stand in for a refused variable.
      base::Result<std::string> key =
          ResolveAPIKey(ProviderConfig{.id = "p", .auth = {.api_key_env = c.env, .api_key = "lit"}});
      ASSERT_EQ(key.ok(), c.ok);
      EXPECT_EQ(key.ok() ? *key : key.error().message(), c.want);
    }

    // A runtime naming an unlisted variable refuses every resolution.
    auto rt = NewRuntime({.providers = {{"p", ProviderConfig{.id = "p", .auth = {.api_key_env = "VANTRY_OTHER_TOKEN"}}},
                                        {"q", ProviderConfig{.id = "q", .auth = {.api_key_env = "VANTRY_LISTED_KEY"}}}}});
    base::Result<AuthResult> auth = rt->ResolveAuth(base::Context::Background(), "q");
    ASSERT_FALSE(auth.ok());
    EXPECT_EQ(auth.error().message(), "provider \"p\": api_key environment variable VANTRY_OTHER_TOKEN" + unlisted);
  }
  {
    ScopedAllowList none({});
    EXPECT_FALSE(ResolveAPIKey(ProviderConfig{.id = "p", .auth = {.api_key_env = "VANTRY_LISTED_KEY"}}).ok());
  }
  // Without a list any name but the bus connection's serves.
  base::Result<std::string> key = ResolveAPIKey(ProviderConfig{.id = "p", .auth = {.api_key_env = "VANTRY_OTHER_TOKEN"}});
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(*key, "other-value");
  unsetenv("VANTRY_LISTED_KEY");
  unsetenv("VANTRY_OTHER_TOKEN");
  unsetenv("NATS_TOKEN");
}

}  // namespace
}  // namespace vantry::runtime
