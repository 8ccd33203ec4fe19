#include "base/text.h"
#include "base/testsupport/golden.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

using testsupport::Unhex;

std::vector<std::vector<std::string>> ReadGolden(const std::string& path) {
  return testsupport::ReadGoldenRows(path);
}

// A comma-separated list of hex fields; `count` tells an empty list from a
// list of one empty string.
std::vector<std::string> UnhexList(std::string_view list, size_t count) {
  if (count == 0) return {};
  if (list.empty()) return {""};
  return testsupport::UnhexList(list);
}

std::vector<std::string> Strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

TEST(TextTest, QuoteMatchesGo) {
  for (const auto& row : ReadGolden("base/testdata/text_quote.txt")) {
    ASSERT_EQ(row.size(), 2u);
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(Quote(Unhex(row[0])), row[1]);
  }
}

// Both sides of every edge of Go's printable ranges, one rune at a time.
TEST(TextTest, QuoteEveryPrintRangeEdge) {
  for (const auto& row : ReadGolden("base/testdata/text_quote_runes.txt")) {
    ASSERT_EQ(row.size(), 2u);
    SCOPED_TRACE(row[0]);
    std::string s;
    AppendRune(s, static_cast<Rune>(std::stoul(row[0], nullptr, 16)));
    EXPECT_EQ(Quote(s), row[1]);
  }
}

TEST(TextTest, TrimSpaceAndFieldsMatchGo) {
  for (const auto& row : ReadGolden("base/testdata/text_space.txt")) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0]);
    const std::string in = Unhex(row[0]);
    EXPECT_EQ(TrimSpace(in), Unhex(row[1]));
    EXPECT_EQ(Strings(Fields(in)), UnhexList(row[2], row[2].empty() ? 0 : 1));
  }
}

TEST(TextTest, EqualFoldMatchesGo) {
  for (const auto& row : ReadGolden("base/testdata/text_equalfold.txt")) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0] + " " + row[1]);
    const std::string a = Unhex(row[0]), b = Unhex(row[1]);
    EXPECT_EQ(EqualFold(a, b), row[2] == "true");
    EXPECT_EQ(EqualFold(b, a), row[2] == "true");
  }
}

TEST(TextTest, UTF8MatchesGo) {
  for (const auto& row : ReadGolden("base/testdata/text_utf8.txt")) {
    ASSERT_EQ(row.size(), 8u);
    SCOPED_TRACE(row[0]);
    const std::string in = Unhex(row[0]);
    const DecodedRune first = DecodeRune(in);
    EXPECT_EQ(first.rune, std::stoul(row[1], nullptr, 16));
    EXPECT_EQ(first.size, std::stoi(row[2]));
    const DecodedRune last = DecodeLastRune(in);
    EXPECT_EQ(last.rune, std::stoul(row[3], nullptr, 16));
    EXPECT_EQ(last.size, std::stoi(row[4]));
    EXPECT_EQ(ValidUTF8(in), row[5] == "true");
    EXPECT_EQ(ToValidUTF8(in, "\uFFFD"), Unhex(row[6]));
    EXPECT_EQ(ToValidUTF8(in, ""), Unhex(row[7]));
  }
}

TEST(TextTest, SplitNMatchesGo) {
  for (const auto& row : ReadGolden("base/testdata/text_split.txt")) {
    ASSERT_EQ(row.size(), 5u);
    SCOPED_TRACE(row[0] + " " + row[1] + " " + row[2]);
    const auto got = SplitN(Unhex(row[0]), Unhex(row[1]), std::stoi(row[2]));
    EXPECT_EQ(got, UnhexList(row[3], std::stoul(row[4])));
  }
}

// Every valid rune survives encoding and decoding in both directions; every
// invalid one is written as U+FFFD.
TEST(TextTest, AppendRuneRoundTripsAllRunes) {
  for (Rune r = 0; r <= kMaxRune + 1; ++r) {
    std::string s;
    AppendRune(s, r);
    const bool valid = r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF);
    const Rune want = valid ? r : kRuneError;
    const DecodedRune d = DecodeRune(s);
    const DecodedRune l = DecodeLastRune(s);
    if (d.rune != want || d.size != static_cast<int>(s.size()) || l.rune != want || !ValidUTF8(s)) {
      FAIL() << "rune " << std::hex << static_cast<uint32_t>(r);
    }
  }
}

// SimpleFold cycles through each orbit and comes back (orbits are at most four
// runes long); the ASCII orbits are the two letter cases, plus K and S with
// their Kelvin and long-s companions.
TEST(TextTest, SimpleFoldOrbitsClose) {
  for (Rune r = 0; r <= kMaxRune; ++r) {
    Rune f = SimpleFold(r);
    int steps = 1;
    while (f != r && steps < 5) {
      f = SimpleFold(f);
      ++steps;
    }
    if (f != r) FAIL() << "orbit of " << std::hex << static_cast<uint32_t>(r) << " does not close";
  }
  EXPECT_EQ(SimpleFold('A'), U'a');
  EXPECT_EQ(SimpleFold('a'), U'A');
  EXPECT_EQ(SimpleFold('K'), U'k');
  EXPECT_EQ(SimpleFold('k'), U'\u212A');
  EXPECT_EQ(SimpleFold(U'\u212A'), U'K');
  EXPECT_EQ(SimpleFold('1'), U'1');
  EXPECT_EQ(SimpleFold(kMaxRune + 1), kMaxRune + 1);
}

TEST(TextTest, IsSpaceIsGoWhiteSpace) {
  std::vector<Rune> spaces;
  for (Rune r = 0; r <= kMaxRune; ++r) {
    if (IsSpace(r)) spaces.push_back(r);
  }
  const std::vector<Rune> want = {'\t', '\n', '\v', '\f', '\r', ' ', 0x85, 0xA0, 0x1680,
                                  0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                                  0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(spaces, want);
}

}  // namespace
}  // namespace base
