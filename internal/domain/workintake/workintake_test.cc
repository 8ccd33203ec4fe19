/*
 * Checks label splitting, the mapping from labels to kinds and the subject lookup with literal
 * inputs, including one chain from SplitLabels into KindsForLabels.
 */
#include "internal/domain/workintake/workintake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::workintake {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(WorkIntakeTest, SplitLabels) {
  // Five pieces come out of the split; the last three are empty or blank, so two labels remain.
  EXPECT_THAT(SplitLabels("  bug ,\tfeature,, ,"), ElementsAre("bug", "feature"));
  EXPECT_THAT(SplitLabels(""), IsEmpty());
  EXPECT_THAT(SplitLabels(" , ,\n,"), IsEmpty());
  // Go's white space: a no-break space is trimmed, a letter's case is kept.
  EXPECT_THAT(SplitLabels("\u00a0Bug\u00a0,docs"), ElementsAre("Bug", "docs"));
}

TEST(WorkIntakeTest, KindsForLabels) {
  // "Bug" fails on case and "docs" names no kind, while both "bug" entries are kept.
  EXPECT_THAT(KindsForLabels({"Bug", "bug", "docs", "bug"}), ElementsAre("bug", "bug"));
  EXPECT_THAT(KindsForLabels({" feature ", "bootstrap", "default"}), ElementsAre("feature", "bootstrap"));
  EXPECT_THAT(KindsForLabels({}), IsEmpty());
  EXPECT_THAT(KindsForLabels(SplitLabels("")), IsEmpty());
}

TEST(WorkIntakeTest, KindsAndSubjects) {
  EXPECT_EQ(SubjectFor(KindBug), "ostrel.task.bug");
  EXPECT_EQ(SubjectFor(KindFeature), "ostrel.task.feature");
  EXPECT_EQ(SubjectFor(KindBootstrap), "ostrel.task.bootstrap");
  EXPECT_EQ(SubjectFor(KindDefault), "ostrel.task.default");
  EXPECT_EQ(SubjectFor("docs"), "");

  // An Error tests true when it holds a failure, so false here means the kind is accepted.
  EXPECT_FALSE(Validate("default"));
  base::Error err = Validate("Bug");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), R"(unknown work kind "Bug")");
}

}  // namespace
}  // namespace ostrel::workintake
