#include "vantry/video/types.h"

#include <gtest/gtest.h>

namespace vantry::video {
namespace {

TEST(VideoRecords, JSONFormsAndSentinels) {
  EXPECT_EQ(*base::json::Marshal(GenerateVideoRequest{.model = "m", .prompt = "p", .resolution = "1280x720"}),
            R"({"model":"m","prompt":"p","resolution":"1280x720"})");
  EXPECT_EQ(*base::json::Marshal(GenerateVideoResponse{}), R"({"videos":[]})");
  EXPECT_EQ(*base::json::Marshal(GenerateVideoResponse{.videos = {{.url = "u", .media_type = "video/mp4"}}}),
            R"({"videos":[{"url":"u","media_type":"video/mp4"}]})");
  EXPECT_STREQ(ErrInvalidRequest.text, "video: invalid request");
  EXPECT_STREQ(ErrProviderUnavailable.text, "video: provider unavailable");
  EXPECT_STREQ(ErrRateLimited.text, "video: rate limited");
  EXPECT_STREQ(ErrAuthFailed.text, "video: authentication failed");
}

}  // namespace
}  // namespace vantry::video
