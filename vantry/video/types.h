// Video generation: the provider-neutral request and response records and the
// four sentinels of the capability. No interface declares the operation; the
// xAI adapter offers GenerateVideo on its own Provider. Records are plain
// values owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vantry/chat/provider_options.h"

namespace vantry::video {

inline constexpr base::Sentinel ErrInvalidRequest{"video: invalid request"};
inline constexpr base::Sentinel ErrProviderUnavailable{"video: provider unavailable"};
inline constexpr base::Sentinel ErrRateLimited{"video: rate limited"};
inline constexpr base::Sentinel ErrAuthFailed{"video: authentication failed"};

struct GenerateVideoRequest {
  std::string model{};     // required
  std::string prompt{};    // required
  std::string duration{};  // passed to the vendor as text
  std::string resolution{};  // such as "1280x720"
  std::int64_t frame_rate = 0;  // no adapter sends it
  chat::ProviderOptions provider_options{};
};

struct VideoResult {
  base::json::Bytes data{};  // no adapter fills it
  std::string url{};         // where the vendor serves the video
  std::string media_type{};
};

struct GenerateVideoResponse {
  std::vector<VideoResult> videos{};
  std::vector<std::string> warnings{};
};

// JSON forms: the snake_case field names; "model", "prompt" and "videos" are
// always written, every other key is left out when empty.
void ToJSON(base::json::Writer& w, const GenerateVideoRequest& r);
void ToJSON(base::json::Writer& w, const VideoResult& v);
void ToJSON(base::json::Writer& w, const GenerateVideoResponse& r);
base::Error FromJSON(const base::json::Value& v, GenerateVideoRequest& r);
base::Error FromJSON(const base::json::Value& v, VideoResult& out);
base::Error FromJSON(const base::json::Value& v, GenerateVideoResponse& r);

}  // namespace vantry::video
