#include "vantry/speech/types.h"

#include <gtest/gtest.h>

namespace vantry::speech {
namespace {

TEST(SpeechRecords, JSONFormsAndSentinels) {
  EXPECT_EQ(*base::json::Marshal(GenerateSpeechRequest{.model = "m", .text = "t"}), R"({"model":"m","text":"t"})");
  EXPECT_EQ(*base::json::Marshal(GenerateSpeechRequest{.speed = 1.5, .format = "wav"}),
            R"({"model":"","text":"","speed":1.5,"format":"wav"})");
  EXPECT_EQ(*base::json::Marshal(GenerateSpeechResponse{}), R"({"audio":""})");
  GenerateSpeechResponse back;
  ASSERT_FALSE(base::json::Unmarshal(R"({"audio":"SUQz","format":"mp3"})", back));
  EXPECT_EQ(std::string(back.audio.begin(), back.audio.end()), "ID3");
  EXPECT_STREQ(ErrInvalidRequest.text, "speech: invalid request");
  EXPECT_STREQ(ErrProviderUnavailable.text, "speech: provider unavailable");
  EXPECT_STREQ(ErrRateLimited.text, "speech: rate limited");
  EXPECT_STREQ(ErrAuthFailed.text, "speech: authentication failed");
}

}  // namespace
}  // namespace vantry::speech
