#include "vantry/chat/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace vantry::chat {
namespace {

TEST(SanitizeErrorBody, Cases) {
  const std::string long301(301, 'x');
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \n\t \r\n ", ""},
      {"  {\"error\":\"bad\"}\n", "{\"error\":\"bad\"}"},
      {"\u00a0oops\u2003", "oops"},  // Unicode white space is trimmed too
      {"  <!DOCTYPE HTML><html><body>x</body></html>", "(html error page, 42 bytes)"},
      {"<html", "(html error page, 5 bytes)"},
      {"<htm", "<htm"},
      {"<!doctype htm", "<!doctype htm"},
      {std::string(300, 'a'), std::string(300, 'a')},
      {long301, std::string(300, 'x') + "\u2026 (truncated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(SanitizeErrorBody(c.body), c.want);
  }
  EXPECT_EQ(SanitizeErrorBody(long301).size(), 315u);
}

TEST(SanitizeErrorBody, CutsInsideMultiByteCharacter) {
  std::string body = std::string(299, 'a') + "\u00e9" + "tail";  // é spans bytes 299 and 300
  std::string got = SanitizeErrorBody(body);
  EXPECT_EQ(got.substr(0, 300), body.substr(0, 300));
  EXPECT_EQ(got.substr(300), "\u2026 (truncated)");
}

TEST(Sentinels, MatchThroughWraps) {
  base::Error once = base::Wrap(ErrRateLimited, "groq: status 429");
  base::Error twice = base::Errorf("agent run: {}", base::W{once});
  EXPECT_TRUE(base::Is(twice, ErrRateLimited));
  EXPECT_FALSE(base::Is(twice, ErrAuthFailed));
  EXPECT_EQ(twice.message(), "agent run: groq: status 429: chat: rate limited");
  EXPECT_TRUE(base::Is(base::Wrap(ErrEOF, "read"), ErrEOF));
}

}  // namespace
}  // namespace vantry::chat
