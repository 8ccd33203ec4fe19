/*
 * Tests the secret registry from the outside: engines registered by hand, the "env" engine, and
 * engines loaded from Go scripts in a directory. Lookups mostly go through Ref, which builds a
 * SecretRef and resolves it against the registry it is given, so engine choice and error passing
 * are tested together. The environment test works on the shared DefaultRegistry and changes the
 * process environment, while the others build a Registry of their own. The directory tests write
 * their scripts first, then call LoadDir, and judge it by its count, by lookups and by the
 * warnings on stderr.
 */
#include "internal/secret/secret.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/environ.h"
#include "base/testsupport/temp.h"

namespace ostrel::secret {
namespace {

base::Context Bg() { return base::Context::Background(); }

// Hands back the whole Result, so a test dereferences it where it expects a value and calls
// error() where it expects a failure.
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
    // Wrapping through base::W keeps ErrVault findable by base::Is while the key joins the text:
    // "db" gives "vault sealed: db".
    if (fail_) return base::Errorf("{}: {}", base::W{ErrVault}, key);
    return name_ + ":" + key;
  }

 private:
  std::string name_;
  bool fail_;
};

TEST(SecretTest, ReferencesResolveThroughTheirEngine) {
  Registry empty;
  // With engine and key both empty the result is "" and no engine is needed, as the registry holds
  // none.
  auto none = Ref(empty, "", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  Registry r;
  // Register gives back an error that tests false on success, hence ASSERT_FALSE.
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
  // An unknown name gives a null pointer from Get, whereas resolving through it gives an error.
  EXPECT_EQ(r.Get("other"), nullptr);
}

TEST(SecretTest, EnvEngineReadsTheEnvironmentAndWithheldSecrets) {
  Registry& r = DefaultRegistry();
  std::shared_ptr<Engine> env = r.Get("env");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(*env->Name(Bg()), "env");
  EXPECT_EQ(*env->Version(Bg()), "1.0.0");

  // Set but empty must stay distinct from unset: this one resolves to "", the unset one to an
  // error.
  setenv("OSTREL_SECRET_EMPTY", "", 1);
  setenv("OSTREL_SECRET_TAKEN", "s3cret", 1);
  base::TakeFromEnvironment([](std::string_view n) { return n == "OSTREL_SECRET_TAKEN"; });
  // Proves the variable has left the environment, so the "s3cret" found below cannot come from a
  // plain getenv.
  ASSERT_EQ(getenv("OSTREL_SECRET_TAKEN"), nullptr);
  // Clears a value the test process may have inherited.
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

namespace ostrel::secret {
namespace {

// An engine script: the name, version and behaviour of Resolve as Go source.
std::string EngineScript(std::string_view name, std::string_view resolve_body) {
  // The text is a fmt format string, so doubled braces come out single and the two "{}" take the
  // name, then the body. The body is inserted as it is and needs no doubling. The closing use of
  // fmt.Sprint is there because Go rejects an unused import, and most bodies never use fmt.
  return fmt::format(R"go(package main

import (
	"fmt"

	"ostrel-core/internal/secret"
)

type engine struct{{}}

func (engine) Name() string    {{ return "{}" }}
func (engine) Version() string {{ return "2.0" }}
func (engine) Resolve(key string) (string, error) {{
	{}
}}

var Engine secret.Engine = engine{{}}

var _ = fmt.Sprint
)go",
                     name, resolve_body);
}

// Captures the default logger's lines for the test's lifetime.
class LoadDirTest : public ::testing::Test {
 protected:
  base::testsupport::TempDir dir;
  void Write(const std::string& name, const std::string& text) {
    // A failed ASSERT returns from Write only; the test that called it runs on, marked as failed.
    ASSERT_FALSE(base::testsupport::WriteFile(dir.path() + "/" + name, text));
  }
};

TEST_F(LoadDirTest, LoadsScriptsInNameOrderAndSkipsWhatCannotBeAnEngine) {
  // Written before a.go, so that creation order and name order differ. By name, a.go registers
  // "vault" first and b.go replaces it, which is why "db" must give "b:db".
  Write("b.go", EngineScript("vault", R"(return "b:" + key, nil)"));
  Write("a.go", EngineScript("vault", R"(return "a:" + key, nil)"));
  Write("c.go", EngineScript("kv", R"(if key == "" { return "", fmt.Errorf("no key") }; return "kv:" + key, nil)"));
  // No Version: not a secret.Engine.
  Write("d.go", R"go(package main
import "ostrel-core/internal/secret"
type half struct{}
func (half) Name() string { return "half" }
func (half) Resolve(key string) (string, error) { return key, nil }
var Engine secret.Engine = half{}
)go");
  // The interface type left out, as Go allows.
  Write("f.go", R"go(package main
type plain struct{}
func (plain) Name() string { return "plain" }
func (plain) Version() string { return "1" }
func (plain) Resolve(key string) (string, error) { return "p:" + key, nil }
var Engine = plain{}
)go");
  Write("e.go", "package main\nvar Other = 1\n");
  Write("g.go", "package main\nvar Engine = 7\n");
  Write("notes.txt", "not a script");
  // A directory whose name ends like a script's. It must be neither loaded nor searched, or
  // "nested" would appear in the registry.
  ASSERT_EQ(::mkdir((dir.path() + "/sub.go").c_str(), 0755), 0);
  Write("sub.go/x.go", EngineScript("nested", "return key, nil"));

  Registry r;
  ASSERT_FALSE(r.Register(Bg(), EnvEngine()));
  testing::internal::CaptureStderr();
  auto n = r.LoadDir(Bg(), dir.path());
  // Ends the capture before the first ASSERT, which could otherwise leave the test with stderr
  // still redirected.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The count is of scripts loaded, not of names: four loads add only "vault", "kv" and "plain".
  EXPECT_EQ(*n, 4);  // a, b (which replaces a), c and f
  EXPECT_EQ(*Ref(r, "vault", "db"), "b:db");
  EXPECT_EQ(*Ref(r, "kv", "x"), "kv:x");
  EXPECT_EQ(Ref(r, "kv", "").error().message(), "no key");
  EXPECT_EQ(*r.Get("vault")->Version(Bg()), "2.0");
  EXPECT_EQ(*Ref(r, "plain", "x"), "p:x");
  EXPECT_EQ(r.Get("half"), nullptr);
  EXPECT_EQ(r.Get("nested"), nullptr);
  EXPECT_NE(r.Get("env"), nullptr);  // loading adds to what is there
  EXPECT_NE(log.find("WARN skipping secret engine file=d.go err="), std::string::npos) << log;
  EXPECT_NE(log.find("WARN skipping secret engine file=e.go err=\"does not export main.Engine"), std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN skipping secret engine file=g.go err=\"main.Engine is int, want secret.Engine\""),
            std::string::npos) << log;
  // Directories and files without the .go ending are passed over silently; the warnings are for
  // scripts that fail to load.
  EXPECT_EQ(log.find("sub.go"), std::string::npos) << log;
  EXPECT_EQ(log.find("notes.txt"), std::string::npos) << log;
}

TEST_F(LoadDirTest, AFaultInAnEngineIsAnErrorOfThatCall) {
  Write("boom.go", EngineScript("boom", R"(if key == "exit" { panic("deliberately") }; return "ok", nil)"));
  Registry r;
  ASSERT_EQ(*r.LoadDir(Bg(), dir.path()), 1);
  EXPECT_EQ(*Ref(r, "boom", "k"), "ok");
  base::Error err = Ref(r, "boom", "exit").error();
  // The message names the script file and the method, and ends with the value given to panic.
  EXPECT_EQ(err.message(), "yaegi: secret engine boom.go Resolve panicked: deliberately");
  EXPECT_EQ(*Ref(r, "boom", "k"), "ok");  // the engine lives on
}

TEST_F(LoadDirTest, MissingDirectoriesLoadNothingAndFilesFail) {
  Registry r;
  auto none = r.LoadDir(Bg(), dir.path() + "/missing");
  ASSERT_TRUE(none.ok());
  // A missing directory counts as an empty one, while a path that is no directory is an error.
  EXPECT_EQ(*none, 0);
  Write("file", "x");
  auto file = r.LoadDir(Bg(), dir.path() + "/file");
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(file.error().message().starts_with("secret: read dir " + dir.path() + "/file: ")) << file.error().message();
  // A link is not followed to a script.
  Write("real/x.go", EngineScript("linked", "return key, nil"));
  ASSERT_EQ(::mkdir((dir.path() + "/links").c_str(), 0755), 0);
  // The target is relative to the link's own directory, so it reaches the real script. The link is
  // therefore skipped for being a link, not for dangling.
  ASSERT_EQ(::symlink("../real/x.go", (dir.path() + "/links/x.go").c_str()), 0);
  testing::internal::CaptureStderr();
  // A skipped file lowers the count but does not fail the load.
  EXPECT_EQ(*r.LoadDir(Bg(), dir.path() + "/links"), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WARN skipping unreadable secret engine file=x.go"), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrel::secret
