#include "base/environ.h"

#include <stdlib.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

RunOptions Argv(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  return o;
}

TEST(EnvironTest, WithheldNamesNeverReachChildren) {
  // Names withheld this way stay in the process's own environment.
  setenv("OSTREL_TEST_SECRET", "s3cret", 1);
  setenv("OSTREL_TEST_VISIBLE", "shown", 1);
  WithholdEnv("OSTREL_TEST_SECRET");
  EXPECT_TRUE(IsWithheld("OSTREL_TEST_SECRET"));
  EXPECT_FALSE(IsWithheld("OSTREL_TEST_VISIBLE"));

  RunResult r = base::Run(Context::Background(), Argv({"env"}));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.out.data.find("OSTREL_TEST_SECRET"), std::string::npos);
  EXPECT_NE(r.out.data.find("OSTREL_TEST_VISIBLE=shown\n"), std::string::npos);
  EXPECT_NE(r.out.data.find("PATH="), std::string::npos);
  EXPECT_STREQ(getenv("OSTREL_TEST_SECRET"), "s3cret");

  RunOptions with = Argv({"env"});
  with.env = EnvWith({{"OSTREL_TEST_VISIBLE", "replaced"}, {"EXTRA", "1"}});
  RunResult w = base::Run(Context::Background(), with);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.out.data.find("OSTREL_TEST_SECRET"), std::string::npos);
  EXPECT_NE(w.out.data.find("OSTREL_TEST_VISIBLE=replaced\n"), std::string::npos);
  EXPECT_EQ(w.out.data.find("OSTREL_TEST_VISIBLE=shown"), std::string::npos);
  EXPECT_NE(w.out.data.find("EXTRA=1\n"), std::string::npos);

  RunOptions explicit_env = Argv({"/usr/bin/env"});
  explicit_env.env = std::vector<std::string>{"A=1"};
  RunResult e = base::Run(Context::Background(), explicit_env);
  ASSERT_FALSE(e.err);
  EXPECT_EQ(e.out.data, "A=1\n");
}

TEST(EnvironTest, TakenValuesAreServedFromMemoryOnly) {
  setenv("OSTREL_TEST_TAKEN_KEY", "first", 1);
  setenv("OSTREL_TEST_KEPT", "plain", 1);
  auto take = [](std::string_view name) { return name == "OSTREL_TEST_TAKEN_KEY"; };
  TakeFromEnvironment(take);
  EXPECT_EQ(getenv("OSTREL_TEST_TAKEN_KEY"), nullptr);
  EXPECT_EQ(LookupEnv("OSTREL_TEST_TAKEN_KEY"), "first");
  // getenv would read the prefix before the NUL, or the value after "NAME=".
  setenv("OSTREL_TEST_EQ", "a=b", 1);
  EXPECT_EQ(LookupEnv(std::string_view("OSTREL_TEST_KEPT\0x", 18)), std::nullopt);
  EXPECT_EQ(LookupEnv("OSTREL_TEST_EQ=a"), std::nullopt);
  EXPECT_TRUE(IsWithheld("OSTREL_TEST_TAKEN_KEY"));
  EXPECT_EQ(LookupEnv("OSTREL_TEST_KEPT"), "plain");
  EXPECT_EQ(LookupEnv("OSTREL_TEST_NEVER_SET"), std::nullopt);
  for (const std::string& e : DefaultChildEnv()) EXPECT_FALSE(e.starts_with("OSTREL_TEST_TAKEN_KEY="));

  // Set again and taken again: the newer value replaces the kept one.
  setenv("OSTREL_TEST_TAKEN_KEY", "second", 1);
  TakeFromEnvironment(take);
  EXPECT_EQ(getenv("OSTREL_TEST_TAKEN_KEY"), nullptr);
  EXPECT_EQ(LookupEnv("OSTREL_TEST_TAKEN_KEY"), "second");
  unsetenv("OSTREL_TEST_KEPT");
}

// A fresh process started with secrets in its environment takes them out; a
// child of it then reads the process's start-up environment from /proc and
// lists its own, as a hostile script would.
TEST(EnvironTest, AChildFindsNoTraceOfTakenSecrets) {
  RunOptions o = Argv({OSTREL_ENVIRON_PROBE_BIN, "PROBE_SECRET_A", "PROBE_SECRET_B", "PROBE_SECRET_EMPTY",
                       "PROBE_PLAIN"});
  o.env = std::vector<std::string>{
      "PATH=" + std::string(getenv("PATH")),
      "PROBE_SECRET_A=alpha-value",
      "PROBE_PLAIN=plain-value",
      "PROBE_SECRET_B=beta/value?with#odd@bytes",
      "PROBE_SECRET_A=shadowed-value",  // a second entry under one name
      "PROBE_SECRET_EMPTY=",
  };
  RunResult r = base::Run(Context::Background(), o);
  ASSERT_FALSE(r.err) << r.err_out.data;
  const std::string& out = r.out.data;
  EXPECT_THAT(out, HasSubstr("lookup:PROBE_SECRET_A=alpha-value\ngetenv:PROBE_SECRET_A unset\n"));
  EXPECT_THAT(out, HasSubstr("lookup:PROBE_SECRET_B=beta/value?with#odd@bytes\ngetenv:PROBE_SECRET_B unset\n"));
  EXPECT_THAT(out, HasSubstr("lookup:PROBE_SECRET_EMPTY=\ngetenv:PROBE_SECRET_EMPTY unset\n"));
  EXPECT_THAT(out, HasSubstr("lookup:PROBE_PLAIN=plain-value\ngetenv:PROBE_PLAIN=plain-value\n"));

  // What the child saw: the block was readable, and holds nothing of them.
  std::string child;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("environ:") || line.starts_with("env:")) child += line + "\n";
  }
  EXPECT_THAT(child, HasSubstr("environ:PROBE_PLAIN=plain-value\n"));
  EXPECT_THAT(child, HasSubstr("env:PROBE_PLAIN=plain-value\n"));
  for (const char* secret : {"PROBE_SECRET", "alpha", "beta", "shadowed"}) {
    EXPECT_THAT(child, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace base
