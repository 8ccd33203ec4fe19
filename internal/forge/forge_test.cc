#include "internal/forge/forge.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::forge {
namespace {

// The two tables name the same labels with the same colour, Gitea's with "#".
TEST(StateLabelColorsTest, GiteaTableIsTheSameColoursWithAHash) {
  ASSERT_EQ(kStateLabelColors.size(), kGiteaStateLabelColors.size());
  for (std::size_t i = 0; i < kStateLabelColors.size(); ++i) {
    SCOPED_TRACE(kStateLabelColors[i].label);
    EXPECT_EQ(kGiteaStateLabelColors[i].label, kStateLabelColors[i].label);
    EXPECT_EQ(kGiteaStateLabelColors[i].color, "#" + std::string(kStateLabelColors[i].color));
    EXPECT_EQ(kStateLabelColors[i].color.size(), 6u);
    EXPECT_EQ(kStateLabelColors[i].color.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace ostrel::forge
