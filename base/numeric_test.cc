#include "base/numeric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace base {
namespace {

TEST(NumericTest, SaturatingAdd) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t a, b, want;
  };
  for (const Case& c : {Case{1, 2, 3}, Case{kMax, 1, kMax}, Case{kMax - 1, kMax, kMax}, Case{kMin, -1, kMin},
                        Case{kMin, kMax, -1}, Case{-5, 3, -2}}) {
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
  static_assert(SaturatingAdd<std::int32_t>(std::numeric_limits<std::int32_t>::max(), 7) ==
                std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace base
