#include "internal/secret/secret.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/environ.h"

namespace ostrel::secret {
namespace {

base::Context Bg() { return base::Context::Background(); }

base::Result<std::string> Ref(const Registry& r, std::string engine, std::string key) {
  return SecretRef{std::move(engine), std::move(key)}.Resolve(Bg(), r);
}

constexpr base::Sentinel ErrVault{"vault sealed"};

// An engine with a fixed name whose Resolve gives "<name>:<key>", or fails.
class Fixed final : public Engine {
 public:
  explicit Fixed(std::string name, bool fail = false) : name_(std::move(name)), fail_(fail) {}
  base::Result<std::string> Name(const base::Context&) const override { return name_; }
  base::Result<std::string> Version(const base::Context&) const override { return std::string("0"); }
  base::Result<std::string> Resolve(const base::Context&, const std::string& key) const override {
    if (fail_) return base::Errorf("{}: {}", base::W{ErrVault}, key);
    return name_ + ":" + key;
  }

 private:
  std::string name_;
  bool fail_;
};

TEST(SecretTest, ReferencesResolveThroughTheirEngine) {
  Registry empty;
  auto none = Ref(empty, "", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  Registry r;
  ASSERT_FALSE(r.Register(Bg(), std::make_shared<Fixed>("vault")));
  EXPECT_EQ(*Ref(r, "vault", "db"), "vault:db");
  // The key alone still asks the registry, here for the engine "".
  EXPECT_EQ(Ref(r, "", "db").error().message(), "secret engine \"\" not registered");
  // Names are exact.
  for (const char* name : {"Vault", "vault ", "ENV"}) {
    EXPECT_EQ(Ref(r, name, "db").error().message(),
              std::string("secret engine \"") + name + "\" not registered");
  }
  // A later engine of the same name replaces the earlier one.
  ASSERT_FALSE(r.Register(Bg(), std::make_shared<Fixed>("vault", true)));
  base::Error err = Ref(r, "vault", "db").error();
  EXPECT_TRUE(base::Is(err, ErrVault));  // passed back unchanged
  EXPECT_EQ(err.message(), "vault sealed: db");
  EXPECT_EQ(r.Get("vault") != nullptr, true);
  EXPECT_EQ(r.Get("other"), nullptr);
}

TEST(SecretTest, EnvEngineReadsTheEnvironmentAndWithheldSecrets) {
  Registry& r = DefaultRegistry();
  std::shared_ptr<Engine> env = r.Get("env");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(*env->Name(Bg()), "env");
  EXPECT_EQ(*env->Version(Bg()), "1.0.0");

  setenv("OSTREL_SECRET_EMPTY", "", 1);
  setenv("OSTREL_SECRET_TAKEN", "s3cret", 1);
  base::TakeFromEnvironment([](std::string_view n) { return n == "OSTREL_SECRET_TAKEN"; });
  ASSERT_EQ(getenv("OSTREL_SECRET_TAKEN"), nullptr);
  unsetenv("OSTREL_SECRET_UNSET");

  EXPECT_EQ(*Ref(r, "env", "OSTREL_SECRET_EMPTY"), "");
  EXPECT_EQ(*Ref(r, "env", "OSTREL_SECRET_TAKEN"), "s3cret");
  EXPECT_EQ(Ref(r, "env", "OSTREL_SECRET_UNSET").error().message(),
            "secret: env var \"OSTREL_SECRET_UNSET\" is not set");
  // getenv would find "PATH" for these; no variable has either name.
  EXPECT_EQ(Ref(r, "env", std::string("PATH\0x", 6)).error().message(),
            "secret: env var \"PATH\\x00x\" is not set");
  EXPECT_FALSE(Ref(r, "env", "PATH=/usr").ok());
}

}  // namespace
}  // namespace ostrel::secret
