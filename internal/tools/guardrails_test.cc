#include "internal/tools/guardrails.h"

#include <gtest/gtest.h>

namespace ostrel::tools {
namespace {

const base::Error kBoom = base::Error::New("boom");
const base::Error kOther = base::Error::New("other");

TEST(GuardrailsTest, ExactFailureWarnsThenHardStops) {
  GuardrailEngine warn_only({.exact_failure_warn_after = 2});
  EXPECT_EQ(warn_only.RecordFailure("read", kBoom), DecisionAllow);
  EXPECT_EQ(warn_only.RecordFailure("read", kBoom), DecisionWarn);
  EXPECT_EQ(warn_only.RecordFailure("read", kBoom), DecisionWarn);
  EXPECT_EQ(warn_only.RecordFailure("read", kOther), DecisionAllow);

  GuardrailEngine e({.exact_failure_warn_after = 2, .hard_stop_after_warn_repeat = 2});
  EXPECT_EQ(e.RecordFailure("read", kBoom), DecisionAllow);
  EXPECT_EQ(e.RecordFailure("read", kBoom), DecisionWarn);
  EXPECT_EQ(e.RecordFailure("read", kBoom), DecisionHardStop);
  EXPECT_TRUE(e.HardStopped());
  std::int64_t calls = e.TotalCalls();
  EXPECT_EQ(e.RecordSuccess("write"), DecisionHardStop);
  EXPECT_EQ(e.RecordFailure("write", kOther), DecisionHardStop);
  EXPECT_EQ(e.Evaluate("no_progress"), DecisionHardStop);
  EXPECT_EQ(e.TotalCalls(), calls);

  e.Reset();
  EXPECT_FALSE(e.HardStopped());
  EXPECT_EQ(e.TotalCalls(), 0);
  EXPECT_EQ(e.RecordFailure("read", kBoom), DecisionAllow);
}

TEST(GuardrailsTest, SuccessEndsTheRunButNotTheExactCount) {
  GuardrailEngine e({.exact_failure_warn_after = 3, .same_tool_failure_warn_after = 2});
  EXPECT_EQ(e.RecordFailure("shell", kBoom), DecisionAllow);
  EXPECT_EQ(e.RecordSuccess("shell"), DecisionAllow);
  EXPECT_EQ(e.RecordFailure("shell", kBoom), DecisionAllow);  // run restarted at 1
  EXPECT_EQ(e.RecordFailure("shell", kBoom), DecisionWarn);   // exact count reaches 3
}

TEST(GuardrailsTest, ExactRuleDecidesBeforeSameTool) {
  GuardrailEngine e({.exact_failure_warn_after = 2, .same_tool_failure_warn_after = 2, .hard_stop_after_warn_repeat = 2});
  EXPECT_EQ(e.RecordFailure("edit", kBoom), DecisionAllow);
  EXPECT_EQ(e.RecordFailure("edit", kBoom), DecisionWarn);  // exact_failure: 1 warning
  // Another text: same_tool fires, its own first warning; the categories'
  // counts do not add up, so no hard stop yet.
  EXPECT_EQ(e.RecordFailure("edit", kOther), DecisionWarn);
  EXPECT_FALSE(e.HardStopped());
  EXPECT_EQ(e.RecordFailure("edit", kBoom), DecisionHardStop);  // exact_failure: 2 warnings
}

TEST(GuardrailsTest, NoProgress) {
  GuardrailEngine e({.no_progress_warn_after = 3});
  EXPECT_EQ(e.RecordSuccess("a"), DecisionAllow);
  EXPECT_EQ(e.RecordFailure("a", base::Error()), DecisionAllow);  // no error: counted only
  EXPECT_EQ(e.RecordSuccess("a"), DecisionWarn);
  e.MarkProgress();
  EXPECT_EQ(e.TotalCalls(), 0);
  EXPECT_EQ(e.RecordSuccess("a"), DecisionAllow);

  GuardrailEngine one({.no_progress_warn_after = 1});
  EXPECT_EQ(one.Evaluate("exact_failure"), DecisionAllow);
  EXPECT_EQ(one.RecordFailure("a", base::Error()), DecisionAllow);  // counted, not judged
  EXPECT_EQ(one.Evaluate("anything"), DecisionWarn);
  EXPECT_EQ(one.TotalCalls(), 1);
}

TEST(GuardrailsTest, ZeroAndNegativeConfigurations) {
  GuardrailEngine zero({});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(zero.RecordFailure("t", kBoom), DecisionAllow);
  EXPECT_EQ(zero.TotalCalls(), 5);

  GuardrailEngine negative({.exact_failure_warn_after = -2, .no_progress_warn_after = -1});
  EXPECT_EQ(negative.RecordFailure("t", kBoom), DecisionAllow);
  EXPECT_EQ(negative.RecordFailure("t", kBoom), DecisionAllow);

  ToolCallGuardrailConfig bad{.exact_failure_warn_after = -2, .no_progress_warn_after = -1};
  EXPECT_EQ(bad.Validate().message(), "ExactFailureWarnAfter must be >= 0, got -2");
  bad = {.hard_stop_after_warn_repeat = -7};
  EXPECT_EQ(bad.Validate().message(), "HardStopAfterWarnRepeat must be >= 0, got -7");
  EXPECT_FALSE(ToolCallGuardrailConfig{}.Validate());
}

TEST(GuardrailsTest, EmptyErrorTextCountsUnderTheToolName) {
  GuardrailEngine e({.exact_failure_warn_after = 2});
  EXPECT_EQ(e.RecordFailure("t", base::Error::New("")), DecisionAllow);
  EXPECT_EQ(e.RecordFailure("t", base::Error::New("")), DecisionWarn);
}

TEST(GuardrailsTest, DecisionText) {
  EXPECT_EQ(String(DecisionAllow), "allow");
  EXPECT_EQ(String(DecisionWarn), "warn");
  EXPECT_EQ(String(DecisionHardStop), "hard-stop");
  EXPECT_EQ(String(static_cast<GuardrailDecision>(7)), "unknown");
}

}  // namespace
}  // namespace ostrel::tools
