#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr Sentinel ErrA{"pkg: a"};
constexpr Sentinel ErrB{"pkg: b"};

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(Is(e, ErrA));
}

TEST(ErrorTest, SentinelIdentityThroughWraps) {
  Error e = Wrap(Wrap(ErrA, "inner"), "outer");
  EXPECT_EQ(e.message(), "outer: inner: pkg: a");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_FALSE(Is(e, ErrB));

  // A sentinel with the same text is still another error.
  constexpr Sentinel ErrAlike{"pkg: a"};
  EXPECT_FALSE(Is(e, ErrAlike));
}

TEST(ErrorTest, ErrorfWrapsOnlyMarkedArguments) {
  // Go: fmt.Errorf("%w: %v", ErrA, ErrB) matches ErrA only.
  Error e = Errorf("{}: {}", W{ErrA}, Error(ErrB));
  EXPECT_EQ(e.message(), "pkg: a: pkg: b");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_FALSE(Is(e, ErrB));

  Error plain = Errorf("runtime/{}: {}", "groq", W{Wrap(ErrB, "x")});
  EXPECT_EQ(plain.message(), "runtime/groq: x: pkg: b");
  EXPECT_TRUE(Is(plain, ErrB));
}

TEST(ErrorTest, IsByNodeIdentity) {
  Error a = Error::New("same");
  Error b = Error::New("same");
  Error wrapped = Wrap(a, "ctx");
  EXPECT_TRUE(Is(wrapped, a));
  EXPECT_FALSE(Is(wrapped, b));
}

TEST(ErrorTest, JoinDropsNilAndMatchesEach) {
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({Error(ErrA), Error(), Wrap(ErrB, "ctx")});
  EXPECT_EQ(j.message(), "pkg: a\nctx: pkg: b");
  EXPECT_TRUE(Is(j, ErrA));
  EXPECT_TRUE(Is(j, ErrB));
}

TEST(ErrorTest, AsFindsDetailInChain) {
  Error leaf = Error::Wrapping("status 429", {}, std::make_shared<StatusDetail>(429));
  Error e = Wrap(Join({Error(ErrA), leaf}), "call");
  const StatusDetail* d = As<StatusDetail>(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 429);
  EXPECT_EQ(As<StatusDetail>(Error(ErrA)), nullptr);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  EXPECT_FALSE(ok.error());

  Result<std::string> bad = ErrA;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrA));
}

// Reading the value of an error is a fault that stops the program with the
// error's text in every build type; no exception escapes.
TEST(ErrorDeathTest, ValueOfAnErrorAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> bad = Errorf("read config: {}", W{ErrA});
  EXPECT_DEATH((void)bad.value(), "base::Result::value\\(\\) on an error: read config: pkg: a");
  EXPECT_DEATH((void)std::move(bad).value(), "on an error: read config");
  const Result<int> cbad = ErrA;
  EXPECT_DEATH((void)*cbad, "on an error: pkg: a");
}

}  // namespace
}  // namespace base
