#include "base/strconv.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "base/testsupport/golden.h"

namespace base {
namespace {


double FromBits(const std::string& hex) {
  return std::bit_cast<double>(static_cast<uint64_t>(std::stoull(hex, nullptr, 16)));
}

TEST(FormatFloat, MatchesGoldenTable) {
  auto rows = testsupport::ReadGoldenRows("base/testdata/strconv_format.txt");
  ASSERT_GT(rows.size(), 50000u);
  int failures = 0;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 5u);
    double v = FromBits(r[0]);
    std::string got = FormatFloat(v, r[1][0], std::stoi(r[2]), std::stoi(r[3]));
    if (got != r[4] && ++failures <= 20) {
      ADD_FAILURE() << r[0] << " " << r[1] << " prec " << r[2] << " bits " << r[3] << ": got " << got
                    << " want " << r[4];
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(FormatFloatV, MatchesGoldenTable) {
  auto rows = testsupport::ReadGoldenRows("base/testdata/strconv_v.txt");
  ASSERT_GT(rows.size(), 600u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 3u);
    double v = FromBits(r[0]);
    EXPECT_EQ(FormatFloatV(v), r[1]) << r[0];
    EXPECT_EQ(FormatFloatV(v, 32), r[2]) << r[0];
  }
}

TEST(FormatInt, Bases) {
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(Itoa(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  EXPECT_EQ(FormatUint(std::numeric_limits<uint64_t>::max(), 36), "3w5e11264sgsf");
}

}  // namespace
}  // namespace base
