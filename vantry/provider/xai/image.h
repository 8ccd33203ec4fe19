// xAI image generation settings: the "xai" entry of an image request's
// provider options.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vantry::provider::xai {

// Read with image::ProviderOptionsFor; every key may be missing.
struct ImageOptions {
  std::string output_format{};  // "output_format": also names the images' media type
  bool sync_mode = false;       // "sync_mode"
  std::string aspect_ratio{};   // "aspect_ratio": used when the request has none
  std::string resolution{};     // "resolution"
  std::string quality{};        // "quality"
  std::string user{};           // "user"
};
void ToJSON(base::json::Writer& w, const ImageOptions& o);
base::Error FromJSON(const base::json::Value& v, ImageOptions& o);

// The media type of images in `output_format`: gif, jpg/jpeg, png and webp
// by exact name; anything else "image/png".
std::string outputFormatToMediaType(const std::string& output_format);

}  // namespace vantry::provider::xai
