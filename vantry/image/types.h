// Image generation: the provider-neutral request and response records and the
// four sentinels of the capability. No interface declares the operation; the
// Azure OpenAI and xAI adapters offer GenerateImage on their own Provider.
// Records are plain values owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vantry/chat/provider_options.h"

namespace vantry::image {

inline constexpr base::Sentinel ErrInvalidRequest{"image: invalid request"};
inline constexpr base::Sentinel ErrProviderUnavailable{"image: provider unavailable"};
inline constexpr base::Sentinel ErrRateLimited{"image: rate limited"};
inline constexpr base::Sentinel ErrAuthFailed{"image: authentication failed"};

struct GenerateImageRequest {
  std::string model{};            // required
  std::string prompt{};           // required
  std::string negative_prompt{};  // no adapter sends it
  std::int64_t n = 0;
  std::string size{};          // such as "1024x1024" (Azure OpenAI)
  std::string aspect_ratio{};  // (xAI)
  std::optional<std::int64_t> seed{};  // no adapter sends it
  chat::ProviderOptions provider_options{};
};

struct GeneratedImage {
  base::json::Bytes data{};  // decoded bytes; no adapter fills it
  std::string url{};
  std::string base64{};  // exactly as the vendor sent it
  std::string media_type{};
};

struct GenerateImageResponse {
  std::vector<GeneratedImage> images{};
  std::vector<std::string> warnings{};
};

// JSON forms: the snake_case field names; "model", "prompt" and "images" are
// always written, every other key is left out when empty.
void ToJSON(base::json::Writer& w, const GenerateImageRequest& r);
void ToJSON(base::json::Writer& w, const GeneratedImage& i);
void ToJSON(base::json::Writer& w, const GenerateImageResponse& r);
base::Error FromJSON(const base::json::Value& v, GenerateImageRequest& r);
base::Error FromJSON(const base::json::Value& v, GeneratedImage& i);
base::Error FromJSON(const base::json::Value& v, GenerateImageResponse& r);

}  // namespace vantry::image
