#include "base/flag.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/testsupport/golden.h"

namespace base {
namespace {

// The two flag sets of the generator: the worker's, and one exercising bool
// flags, back-quoted argument names and defaults that need quoting.
struct TestSet {
  explicit TestSet(const std::string& kind) : set(kind == "worker" ? "ostrel-agent" : "tool") {
    set.SetOutput(out);
    if (kind == "worker") {
      strings["nats-url"] = set.String("nats-url", "", "NATS server URL (defaults to NATS_URL)");
      strings["consumer"] = set.String("consumer", "ostrel-agent", "JetStream consumer name");
      return;
    }
    bools["v"] = set.Bool("v", false, "verbose output");
    bools["x"] = set.Bool("x", true, "one-letter bool, on by default");
    bools["dry-run"] = set.Bool("dry-run", false, "print what would happen");
    bools["color"] = set.Bool("color", true, "colour the output");
    strings["dir"] = set.String("dir", "/tmp", "search `directory` for\ninclude files");
    strings["q"] = set.String("q", "a \"b\"\tc", "quoted default");
    strings["e"] = set.String("e", "", "one `` pair with nothing in it");
    strings["w"] = set.String("w", "", "lone ` back quote");
  }

  // "name=hex(value)" for every flag, sorted by name, as the golden has them.
  std::string Values() const {
    std::map<std::string, std::string> all;
    for (const auto& [k, v] : strings) all[k] = *v;
    for (const auto& [k, v] : bools) all[k] = *v ? "true" : "false";
    std::string out;
    for (const auto& [k, v] : all) {
      if (!out.empty()) out += ',';
      out += k + "=";
      for (unsigned char c : v) out += fmt::format("{:02x}", c);
    }
    return out;
  }

  std::ostringstream out;
  FlagSet set;
  std::map<std::string, std::string*> strings;
  std::map<std::string, bool*> bools;
};

TEST(FlagTest, UsageMatchesGo) {
  for (const auto& [kind, golden] : {std::pair{"worker", "flag_usage.txt"}, {"general", "flag_usage_general.txt"}}) {
    SCOPED_TRACE(kind);
    TestSet t(kind);
    t.set.Usage();
    EXPECT_EQ(t.out.str(), testsupport::ReadGoldenFile("base/testdata/" + std::string(golden)));
  }
}

TEST(FlagTest, ParseMatchesGo) {
  std::istringstream cases(testsupport::ReadGoldenFile("base/testdata/flag_cases.txt"));
  int n = 0;
  for (std::string line; std::getline(cases, line); ++n) {
    const std::vector<std::string> row = Split(line, "\t");
    ASSERT_EQ(row.size(), 7u);
    const std::vector<std::string> args = testsupport::UnhexList(row[1]);
    std::string trace = row[0] + ":";
    for (const auto& a : args) trace += " " + Quote(a);
    SCOPED_TRACE(trace);

    TestSet t(row[0]);
    const Error err = t.set.Parse(args);
    if (row[2] == "ok") {
      EXPECT_FALSE(err) << err.message();
    } else if (row[2] == "help") {
      EXPECT_TRUE(Is(err, ErrHelp)) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_FALSE(Is(err, ErrHelp));
    }
    if (err) {
      EXPECT_EQ(err.message(), testsupport::Unhex(row[3]));
    }
    EXPECT_EQ(t.out.str(), testsupport::Unhex(row[4]));
    EXPECT_EQ(t.set.Args(), testsupport::UnhexList(row[5]));
    EXPECT_EQ(t.Values(), row[6]);
  }
  EXPECT_GT(n, 20);
}

}  // namespace
}  // namespace base
