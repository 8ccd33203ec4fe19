/*
 * Checks key resolution, dispatch by auth type and registration against the real process
 * environment and the real resolver table. ScopedEnv prepares the variables and withAuth builds
 * the configuration that each case resolves. The table is shared by the whole process and has no
 * removal, so a type registered by one test stays installed for those that run after it.
 */
#include "vantry/runtime/auth.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/environ.h"
#include "vantry/runtime/runtime_internal.h"

namespace vantry::runtime {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the setenv or unsetenv below may invalidate the text that getenv
    // points to.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value asks for the variable to be absent during the test.
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  // Empty when the variable did not exist before, which is not the same as existing with an empty
  // value: the first is removed again, the second set back.
  std::optional<std::string> old_;
};

ProviderConfig withAuth(AuthConfig a) { return ProviderConfig{.id = "p", .auth = std::move(a)}; }

TEST(AuthTest, ResolveAPIKeyRules) {
  ScopedEnv set("VANTRY_TEST_KEY", "  secret-value \n");
  ScopedEnv blank("VANTRY_TEST_BLANK", "   ");
  ScopedEnv unset("VANTRY_TEST_UNSET", nullptr);
  // Both bus variables hold a value, so they would resolve if the name check did not stop them
  // first.
  ScopedEnv bus_token("NATS_TOKEN", "bus-token");
  ScopedEnv bus_url("nats_url", "nats://bus-token@host:4222");
  const std::string refused = " is refused: NATS_* variables hold the bus connection's credentials";
  struct Case {
    const char* name;
    AuthConfig auth;
    std::string key;
    std::string err;
  };
  // Two cases with an unset variable and no usable literal differ in their error: without a
  // literal the text names the variable, while a literal of two blanks is not empty, so resolution
  // goes on and reports that nothing is configured.
  const Case cases[] = {
      {"variable value trimmed", {.api_key_env = " VANTRY_TEST_KEY ", .api_key = "literal"}, "secret-value", ""},
      {"unset variable falls back to literal", {.api_key_env = "VANTRY_TEST_UNSET", .api_key = " lit "}, "lit", ""},
      {"blank variable falls back to literal", {.api_key_env = "VANTRY_TEST_BLANK", .api_key = "lit"}, "lit", ""},
      {"unset variable without literal", {.api_key_env = " VANTRY_TEST_UNSET "}, "",
       "api_key environment variable VANTRY_TEST_UNSET is not set"},
      {"blank variable name ignored", {.api_key_env = "   ", .api_key = "lit"}, "lit", ""},
      {"nothing configured", {}, "", "no api_key or api_key_env configured"},
      {"blank literal with unset variable", {.api_key_env = "VANTRY_TEST_UNSET", .api_key = "  "}, "",
       "no api_key or api_key_env configured"},
      // The bus credentials are never read as a key, nor does a literal key
      // stand in for them.
      {"bus token", {.api_key_env = " NATS_TOKEN ", .api_key = "lit"}, "",
       "api_key environment variable NATS_TOKEN" + refused},
      {"bus variable in other letter case", {.api_key_env = "nats_url"}, "",
       "api_key environment variable nats_url" + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> key = ResolveAPIKey(withAuth(c.auth));
    // An empty err marks a case that must succeed.
    if (c.err.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(*key, c.key);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().message(), c.err);
    }
  }
}

// The variable is gone for getenv, yet the key must resolve, because ResolveAPIKey reads through
// base::LookupEnv.
TEST(AuthTest, AKeyTakenOutOfTheEnvironmentStillResolves) {
  ScopedEnv set("VANTRY_TEST_TAKEN_API_KEY", " taken-value ");
  base::TakeFromEnvironment([](std::string_view name) { return name == "VANTRY_TEST_TAKEN_API_KEY"; });
  ASSERT_EQ(std::getenv("VANTRY_TEST_TAKEN_API_KEY"), nullptr);
  base::Result<std::string> key = ResolveAPIKey(withAuth({.api_key_env = "VANTRY_TEST_TAKEN_API_KEY"}));
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(*key, "taken-value");
}

TEST(AuthTest, DispatchByExactType) {
  ScopedEnv set("VANTRY_TEST_KEY", "k1");
  base::Context ctx = base::Context::Background();

  auto r = resolveAuth(ctx, withAuth({.api_key_env = "VANTRY_TEST_KEY"}));  // empty type: api_key
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->token, "k1");

  // Type none ignores both key settings, although each of them would give a key.
  r = resolveAuth(ctx, withAuth({.type = "none", .api_key_env = "VANTRY_TEST_KEY", .api_key = "x"}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->IsEmpty());

  // Types match byte for byte, so other letter case or a leading blank makes a different type, and
  // the api_key default does not step in.
  for (const char* type : {"API_KEY", " api_key", "nothing"}) {
    SCOPED_TRACE(type);
    r = resolveAuth(ctx, withAuth({.type = type, .api_key = "x"}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), fmt::format("no auth resolver registered for type \"{}\"", type));
  }
}

TEST(AuthTest, RegisterReplacesAndIsEmpty) {
  class fixed final : public AuthResolver {
   public:
    explicit fixed(std::string t) : t_(std::move(t)) {}
    base::Result<AuthResult> Resolve(const base::Context&, const ProviderConfig&) override {
      return AuthResult{.token = t_};
    }
    std::string t_;
  };
  RegisterAuthResolver("test_fixed", std::make_shared<fixed>("one"));
  RegisterAuthResolver("test_fixed", std::make_shared<fixed>("two"));
  auto r = resolveAuth(base::Context::Background(), withAuth({.type = "test_fixed"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->token, "two");
  EXPECT_FALSE(GetAuthResolver("TEST_FIXED"));

  // Blanks alone do not count as a token, but one header is enough to make a result non-empty.
  EXPECT_TRUE(AuthResult{.token = " \t"}.IsEmpty());
  EXPECT_FALSE((AuthResult{.headers = {{"X-Key", "v"}}}.IsEmpty()));
}

TEST(AuthDeathTest, NullResolverStops) {
  // The call aborts, so EXPECT_DEATH runs it in a child process and matches its stderr text.
  EXPECT_DEATH(RegisterAuthResolver("x", nullptr), "runtime: RegisterAuthResolver called with nil resolver");
}

}  // namespace
}  // namespace vantry::runtime
