#include "internal/store/store.h"

#include <gtest/gtest.h>

#include "base/testsupport/golden.h"

namespace ostrel::store {
namespace {

using base::testsupport::Unhex;

// Decoding and re-encoding as Go does, cases written by tools/golden/taskrecords:
// every key always written, ids beyond 2^53 exact, folded keys, type errors
// naming Task's field, invalid UTF-8 read and written as U+FFFD.
TEST(TaskTest, GoldenDecodeAndEncode) {
  for (const auto& row : base::testsupport::ReadGoldenRows("internal/store/testdata/task.golden")) {
    ASSERT_EQ(row.size(), 4u);
    const std::string input = Unhex(row[1]);
    const std::string want_out = Unhex(row[2]);
    const std::string want_err = Unhex(row[3]);
    SCOPED_TRACE(input);
    Task t;
    base::Error err = base::json::Unmarshal(input, t);
    if (!want_err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), want_err);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    base::Result<std::string> out = base::json::Marshal(t);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, want_out);
  }
}

TEST(TaskTest, ForgeBackedUnlessChat) {
  EXPECT_TRUE(Task{}.IsForgeBacked());
  EXPECT_FALSE(Task{.source = "chat"}.IsForgeBacked());
  EXPECT_TRUE(Task{.source = "Chat"}.IsForgeBacked());
  EXPECT_TRUE(Task{.source = "chat "}.IsForgeBacked());
  EXPECT_TRUE(Task{.source = "github"}.IsForgeBacked());
}

}  // namespace
}  // namespace ostrel::store
