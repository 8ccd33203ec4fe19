#include "base/duration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace base {
namespace {

// Goldens from tools/golden/text: tab-separated, inputs hex-encoded.
std::vector<std::vector<std::string>> ReadRows(const std::string& name) {
  std::ifstream in("base/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing golden " << name;
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) rows.push_back(Split(line, "\t"));
  EXPECT_FALSE(rows.empty()) << name;
  return rows;
}

std::string FromHex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(DurationTest, ParseMatchesGo) {
  for (const auto& row : ReadRows("duration_parse.txt")) {
    ASSERT_EQ(row.size(), 3u);
    const std::string in = FromHex(row[0]);
    SCOPED_TRACE(Quote(in));
    const Result<Duration> got = ParseDuration(in);
    if (row[1] == "ok") {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->count(), std::stoll(row[2]));
    } else {
      ASSERT_FALSE(got.ok()) << got->count();
      EXPECT_EQ(got.error().message(), row[2]);
    }
  }
}

TEST(DurationTest, FormatMatchesGo) {
  for (const auto& row : ReadRows("duration_string.txt")) {
    ASSERT_EQ(row.size(), 2u);
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(FormatDuration(Duration(std::stoll(row[0]))), row[1]);
  }
}

// Every text FormatDuration writes parses back to the same value.
TEST(DurationTest, FormatParsesBack) {
  for (const auto& row : ReadRows("duration_string.txt")) {
    const Duration d(std::stoll(row[0]));
    SCOPED_TRACE(row[0]);
    const Result<Duration> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace base
