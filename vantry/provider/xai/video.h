// xAI video generation settings. GenerateVideo reads them from the "xai"
// entry of the request's provider options only when that entry is an untyped
// JSON object; the record is their typed form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"

namespace vantry::provider::xai {

struct VideoOptions {
  // "edit-video", "extend-video" or "reference-to-video"; anything else is
  // plain generation.
  std::string mode{};
  std::string resolution{};  // sent as is; replaces the mapped request resolution
  std::string video_url{};   // the source of "edit-video" and "extend-video"
  std::vector<std::string> reference_image_urls{};  // for "reference-to-video"
  std::int64_t poll_interval_ms = 0;  // 0 or less: defaultPollInterval
  std::int64_t poll_timeout_ms = 0;   // 0: defaultPollTimeout; below 0: already expired
};

inline constexpr auto defaultPollInterval = std::chrono::seconds(5);
inline constexpr auto defaultPollTimeout = std::chrono::seconds(600);

// The settings of an untyped "xai" object (null: all defaults). Numbers are
// read only when held as 64-bit floats; their whole part is used, saturated.
VideoOptions videoOptionsFrom(const nlohmann::json* options);
// The time between status requests, and the overall limit of the polling.
base::Clock::duration pollInterval(const VideoOptions& o);
base::Clock::duration pollTimeout(const VideoOptions& o);

// The vendor's resolution word for a frame size: "640x480" and "854x480" give
// "480p", "1280x720" and "1920x1080" give "720p", anything else "".
std::string mapResolution(const std::string& resolution);

}  // namespace vantry::provider::xai
