#include "base/path.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace base {
namespace {

// One table of the golden file written by tools/golden/path from Go's
// path/filepath.
nlohmann::json Table(const char* name) {
  std::ifstream in("base/testdata/path_golden.json");
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json golden = nlohmann::json::parse(text.str(), nullptr, false);
  EXPECT_TRUE(golden.is_object() && golden.contains(name) && !golden[name].empty())
      << "base/testdata/path_golden.json has no table " << name;
  if (!golden.is_object() || !golden.contains(name)) return nlohmann::json::array();
  return golden[name];
}

// A golden string: plain JSON text, or {"hex": ...} for bytes that are not UTF-8.
std::string Bytes(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  const std::string hex = v.at("hex").get<std::string>();
  std::string out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

TEST(PathTest, OneArgumentFunctionsMatchGo) {
  struct Fn {
    const char* table;
    std::string (*fn)(std::string_view);
  };
  for (const Fn& f : {Fn{"clean", Clean}, Fn{"base", Base}, Fn{"dir", Dir}, Fn{"ext", Ext}}) {
    for (const auto& c : Table(f.table)) {
      const std::string in = Bytes(c["in"]);
      SCOPED_TRACE(std::string(f.table) + "(\"" + in + "\")");
      EXPECT_EQ(f.fn(in), Bytes(c["out"]));
    }
  }
  for (const auto& c : Table("split")) {
    const std::string in = Bytes(c["in"]);
    SCOPED_TRACE("Split(\"" + in + "\")");
    auto [dir, file] = Split(in);
    EXPECT_EQ(dir, Bytes(c["dir"]));
    EXPECT_EQ(file, Bytes(c["file"]));
  }
  for (const auto& c : Table("is_abs")) {
    const std::string in = Bytes(c["in"]);
    SCOPED_TRACE("IsAbs(\"" + in + "\")");
    EXPECT_EQ(IsAbs(in), c["abs"].get<bool>());
  }
}

TEST(PathTest, JoinMatchesGo) {
  for (const auto& c : Table("join")) {
    std::vector<std::string> elems;
    for (const auto& e : c["in"]) elems.push_back(Bytes(e));
    SCOPED_TRACE(c["in"].dump());
    EXPECT_EQ(Join(elems), Bytes(c["out"]));
  }
  EXPECT_EQ(Join("a", std::string("b"), std::string_view("../c")), "a/c");
  EXPECT_EQ(Join(""), "");
}

TEST(PathTest, RelMatchesGo) {
  for (const auto& c : Table("rel")) {
    const std::string base = Bytes(c["base"]), target = Bytes(c["target"]);
    SCOPED_TRACE("Rel(\"" + base + "\", \"" + target + "\")");
    Result<std::string> got = Rel(base, target);
    const std::string want_err = c["err"].get<std::string>();
    if (want_err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, Bytes(c["out"]));
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), want_err);
    }
  }
}

TEST(PathTest, MatchMatchesGo) {
  for (const auto& c : Table("match")) {
    const std::string pattern = Bytes(c["pattern"]), name = Bytes(c["name"]);
    SCOPED_TRACE("Match(\"" + pattern + "\", \"" + name + "\")");
    Result<bool> got = Match(pattern, name);
    if (c["err"].get<std::string>().empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c["match"].get<bool>());
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_TRUE(Is(got.error(), ErrBadPattern));
      EXPECT_EQ(got.error().message(), c["err"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace base
