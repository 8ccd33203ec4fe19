/*
 * Checks duration parsing and formatting against rows of golden files, and the JSON form against
 * cases written inline. A parse row holds hex-encoded input, a status and an expected result; a
 * format row holds a nanosecond count and its text. The format rows serve twice, because the
 * round-trip test feeds each formatted text back into the parser.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/testsupport/golden.h"

namespace base {
namespace {

TEST(DurationTest, ParseMatchesGo) {
  for (const auto& row : testsupport::ReadGoldenRows("base/testdata/duration_parse.txt")) {
    ASSERT_EQ(row.size(), 3u);
    const std::string in = testsupport::Unhex(row[0]);
    SCOPED_TRACE(Quote(in));
    const Result<Duration> got = ParseDuration(in);
    // The status decides what the third column means: a decimal nanosecond count after "ok",
    // otherwise the full error text.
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
  for (const auto& row : testsupport::ReadGoldenRows("base/testdata/duration_string.txt")) {
    ASSERT_EQ(row.size(), 2u);
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(FormatDuration(Duration(std::stoll(row[0]))), row[1]);
  }
}

// Every text FormatDuration writes parses back to the same value.
TEST(DurationTest, FormatParsesBack) {
  for (const auto& row : testsupport::ReadGoldenRows("base/testdata/duration_string.txt")) {
    const Duration d(std::stoll(row[0]));
    SCOPED_TRACE(row[0]);
    const Result<Duration> back = ParseDuration(FormatDuration(d));
    // Must stay an ASSERT: dereferencing a failed Result aborts the whole test process.
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, d);
  }
}

// The text form in JSON. The task-configuration records carry it, and their
// tests replay Go's goldens through it.
TEST(DurationTest, TextInJSON) {
  json::Writer w;
  // 90 minutes is 5400 s: 5400 % 60 gives 0s, 90 % 60 gives 30m, and 1h remains. Zero seconds are
  // still written.
  WriteDurationText(w, std::chrono::minutes(90));
  EXPECT_EQ(w.str(), R"("1h30m0s")");

  struct Case {
    const char* json;
    Duration want;
    // Empty when the case must succeed; otherwise `want` is not looked at.
    const char* err;
  };
  const Case cases[] = {
      {R"("1h30m")", std::chrono::minutes(90), ""},
      {R"("-1.5s")", std::chrono::milliseconds(-1500), ""},
      {"5", {}, "duration must be a string: json: cannot unmarshal number into Go value of type string"},
      {"[]", {}, "duration must be a string: json: cannot unmarshal array into Go value of type string"},
      {"null", {}, R"(time: invalid duration "")"},
      {R"("")", {}, R"(time: invalid duration "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<json::Document> doc = json::Parse(c.json);
    ASSERT_TRUE(doc.ok());
    Result<Duration> d = DecodeDurationText(doc->root());
    if (*c.err != '\0') {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
  // The sentinel must still be found beneath the added context, which comparing texts alone would
  // not show.
  Result<json::Document> doc = json::Parse("true");
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(Is(DecodeDurationText(doc->root()).error(), json::ErrUnmarshalType));
}

}  // namespace
}  // namespace base
