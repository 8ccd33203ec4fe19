#include "base/duration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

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
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace base
