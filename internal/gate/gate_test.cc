#include "internal/gate/gate.h"

#include <gtest/gtest.h>

namespace ostrel::gate {
namespace {

TEST(Gate, Blocking) {
  EXPECT_FALSE(Blocking({}));
  EXPECT_FALSE(Blocking({{"Error", "", 0, ""}, {"warning", "", 0, ""}}));
  EXPECT_TRUE(Blocking({{"warning", "", 0, ""}, {"error", "", 0, ""}}));
}

}  // namespace
}  // namespace ostrel::gate
