#include "vantry/transcribe/types.h"

#include <gtest/gtest.h>

namespace vantry::transcribe {
namespace {

TEST(TranscribeRecords, JSONFormsAndSentinels) {
  EXPECT_EQ(*base::json::Marshal(TranscribeResponse{}), R"({"text":""})");
  EXPECT_EQ(*base::json::Marshal(TranscriptionSegment{}), R"({"id":0,"seek":0,"start":0,"end":0,"text":""})");
  EXPECT_EQ(*base::json::Marshal(TranscribeRequest{.model = "w", .audio = {0xFF}, .temperature = 0.2f}),
            R"({"model":"w","audio":"/w==","temperature":0.2})");
  std::string full =
      R"({"text":"hi","segments":[{"id":1,"seek":2,"start":0.5,"end":1.5,"text":"hi","tokens":[7,8],)"
      R"("temperature":0.1,"avg_logprob":-0.3,"compression_ratio":1.2,"no_speech_prob":0.01}],)"
      R"("language":"en","duration":1.5,"warnings":["w"]})";
  TranscribeResponse back;
  ASSERT_FALSE(base::json::Unmarshal(full, back));
  EXPECT_EQ(*base::json::Marshal(back), full);
  EXPECT_STREQ(ErrInvalidRequest.text, "transcribe: invalid request");
  EXPECT_STREQ(ErrProviderUnavailable.text, "transcribe: provider unavailable");
  EXPECT_STREQ(ErrRateLimited.text, "transcribe: rate limited");
  EXPECT_STREQ(ErrAuthFailed.text, "transcribe: authentication failed");
}

}  // namespace
}  // namespace vantry::transcribe
