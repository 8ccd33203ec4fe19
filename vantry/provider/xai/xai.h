// Adapter for xAI's API (requests go to "/v1/..." under the base URL): chat
// completions, whose "xai" provider options may set the reasoning effort,
// image generation and video generation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "vantry/image/types.h"
#include "vantry/provider/chatcompletions/engine.h"
#include "vantry/provider/xai/image.h"
#include "vantry/provider/xai/video.h"
#include "vantry/video/types.h"

namespace vantry::provider::xai {

// The chat options of the provider-options entry "xai", read with
// chat::ProviderOptionsFor. A reasoning_effort is sent as it is.
struct Options {
  std::string reasoning_effort{};  // "reasoning_effort", left out when empty
};
void ToJSON(base::json::Writer& w, const Options& o);
base::Error FromJSON(const base::json::Value& v, Options& o);

struct Config {
  std::string api_key{};   // required
  std::string base_url{};  // empty: "https://api.x.ai"
  // Used as it is; none: a client whose overall time-out of 300 s covers the
  // whole exchange, a streamed body included.
  std::optional<base::HttpClient> http_client{};
};

// Chat, ChatStream and Name ("xai") of the chat-provider contract. Failures
// carry "xai: " in front; vendor failures wrap the chat sentinels (400
// ErrInvalidRequest or ErrContextLength, 401/403 ErrAuthFailed, 429
// ErrRateLimited, others ErrProviderUnavailable). Fixed after New; any number
// of calls may run at once.
class Provider final : public chatcompletions::FamilyProvider {
 public:
  // POST "/v1/images/generations" (response_format "b64_json"), with the
  // ImageOptions under "xai". Errors: "xai: model is required: %w" / "xai:
  // prompt is required: %w" (image::ErrInvalidRequest), "xai: parse provider
  // options: %w" (nothing sent in these cases), "xai: http do: %w", "xai:
  // status %d: %s: %w" (401/403 ErrAuthFailed, 429 ErrRateLimited, others
  // ErrProviderUnavailable), "xai: decode image response: %w".
  base::Result<image::GenerateImageResponse> GenerateImage(const base::Context& ctx,
                                                           const image::GenerateImageRequest& req);

  // Creates a video job, then asks for its status once per poll interval
  // until it is done, failed or expired, or the poll time-out (VideoOptions)
  // or `ctx` ends: "xai: video generation timed out: %w" around the
  // context's error. A request id of "." or ".." is refused ("xai: unusable
  // request_id %q returned") before any status request. Blocks the caller throughout and starts no thread; a job
  // given up on is not cancelled at the vendor. Failures of the requests are
  // as GenerateImage's, with the video sentinels.
  base::Result<video::GenerateVideoResponse> GenerateVideo(const base::Context& ctx,
                                                           const video::GenerateVideoRequest& req);

 private:
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  explicit Provider(common::Connection connection);

  struct VideoStatus;
  friend base::Error FromJSON(const base::json::Value& v, VideoStatus& s);
  base::Result<VideoStatus> pollVideoStatus(const base::Context& ctx, const std::string& request_id) const;
};

// Chat also fails with "xai: extract provider options: %w" when the "xai"
// entry cannot be read as Options (before anything is sent).
//
// An empty api_key fails with "xai: APIKey is required: ..." wrapping
// chat::ErrInvalidRequest. Nothing is sent.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::xai
