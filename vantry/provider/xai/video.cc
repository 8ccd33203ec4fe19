#include "vantry/provider/xai/video.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "vantry/provider/common/options.h"
#include "vantry/provider/common/redact.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/send.h"
#include "vantry/provider/xai/xai.h"

namespace vantry::provider::xai {
namespace {

using std::chrono::milliseconds;

struct wireVideoCreateResponse {
  std::string request_id;
};

base::Error FromJSON(const base::json::Value& v, wireVideoCreateResponse& r) {
  return base::json::DecodeObject(v, "wireVideoCreateResponse", {{"request_id", r.request_id}});
}

struct wireVideoInfo {
  std::string url;
  double duration = 0;
  std::optional<bool> respect_moderation;
};

base::Error FromJSON(const base::json::Value& v, wireVideoInfo& i) {
  return base::json::DecodeObject(
      v, "wireVideoInfo",
      {{"url", i.url}, {"duration", i.duration}, {"respect_moderation", i.respect_moderation}});
}

struct wireVideoUsage {
  double cost_in_usd_ticks = 0;
};

base::Error FromJSON(const base::json::Value& v, wireVideoUsage& u) {
  return base::json::DecodeObject(v, "wireVideoUsage", {{"cost_in_usd_ticks", u.cost_in_usd_ticks}});
}

struct wireVideoError {
  std::string code;
  std::string message;
};

base::Error FromJSON(const base::json::Value& v, wireVideoError& e) {
  return base::json::DecodeObject(v, "wireVideoError", {{"code", e.code}, {"message", e.message}});
}

constexpr common::CapabilitySentinels kVideoSentinels{&video::ErrInvalidRequest, &video::ErrProviderUnavailable,
                                                      &video::ErrRateLimited, &video::ErrAuthFailed};

common::SendFailures VideoFailures(std::string_view api_key) {
  return {.transport = common::WrapAs("xai: http do"),
          .status = common::CapabilityClassifier("xai", kVideoSentinels, false),
          .api_key = api_key};
}

// Milliseconds as a clock duration, saturated so that adding it to the
// current time cannot overflow.
base::Clock::duration Millis(std::int64_t ms) {
  const auto room = std::chrono::duration_cast<milliseconds>(base::Clock::time_point::max() -
                                                             base::Clock::now()) -
                    milliseconds(1);
  if (ms > room.count()) return room;
  if (ms < 0) return milliseconds(-1);
  return milliseconds(ms);
}

// The create body, its keys in ascending order.
common::Object buildVideoBody(const video::GenerateVideoRequest& req, const VideoOptions& o) {
  common::Object body;
  if (!req.duration.empty()) body.Set("duration", req.duration);
  body.Set("model", req.model);
  body.Set("prompt", req.prompt);
  if (o.mode == "reference-to-video" && !o.reference_image_urls.empty()) {
    std::vector<std::map<std::string, std::string>> images;
    for (const std::string& url : o.reference_image_urls) images.push_back({{"url", url}});
    body.Set("reference_images", std::move(images));
  }
  std::string resolution = o.resolution.empty() ? mapResolution(req.resolution) : o.resolution;
  if (!resolution.empty()) body.Set("resolution", std::move(resolution));
  if ((o.mode == "edit-video" || o.mode == "extend-video") && !o.video_url.empty()) {
    body.Set("video", std::map<std::string, std::string>{{"url", o.video_url}});
  }
  return body;
}

// A request id that no escaping can keep inside "/v1/videos/": the status
// request would go to the collection or the API root and take its answer for
// the job's.
base::Error UnusableRequestID(const std::string& request_id) {
  return base::Errorf("xai: unusable request_id {} returned", base::Quote(request_id));
}

std::string_view videoPath(const std::string& mode) {
  if (mode == "edit-video") return "/v1/videos/edits";
  if (mode == "extend-video") return "/v1/videos/extensions";
  return "/v1/videos/generations";
}

}  // namespace

struct Provider::VideoStatus {
  std::string status;
  std::optional<wireVideoInfo> video;
  std::string model;
  std::optional<wireVideoUsage> usage;
  double progress = 0;
  std::optional<wireVideoError> error;
};

// The status reply (wireVideoStatusResponse); every key may be missing.
base::Error FromJSON(const base::json::Value& v, Provider::VideoStatus& s) {
  return base::json::DecodeObject(v, "wireVideoStatusResponse",
                                  {{"status", s.status},
                                   {"video", s.video},
                                   {"model", s.model},
                                   {"usage", s.usage},
                                   {"progress", s.progress},
                                   {"error", s.error}});
}

VideoOptions videoOptionsFrom(const nlohmann::json* options) {
  VideoOptions o{.mode = common::OptionText(options, "mode"),
                 .resolution = common::OptionText(options, "resolution"),
                 .video_url = common::OptionText(options, "video_url"),
                 .reference_image_urls = common::OptionTexts(options, "reference_image_urls")};
  if (std::optional<double> v = common::OptionFloat(options, "poll_interval_ms")) {
    o.poll_interval_ms = common::TruncateToInt64(*v);
  }
  if (std::optional<double> v = common::OptionFloat(options, "poll_timeout_ms")) {
    o.poll_timeout_ms = common::TruncateToInt64(*v);
  }
  return o;
}

base::Clock::duration pollInterval(const VideoOptions& o) {
  return o.poll_interval_ms > 0 ? Millis(o.poll_interval_ms) : defaultPollInterval;
}

base::Clock::duration pollTimeout(const VideoOptions& o) {
  return o.poll_timeout_ms != 0 ? Millis(o.poll_timeout_ms) : defaultPollTimeout;
}

std::string mapResolution(const std::string& resolution) {
  if (resolution == "640x480" || resolution == "854x480") return "480p";
  if (resolution == "1280x720" || resolution == "1920x1080") return "720p";
  return "";
}

base::Result<Provider::VideoStatus> Provider::pollVideoStatus(const base::Context& ctx,
                                                              const std::string& request_id) const {
  std::optional<std::string> segment = common::PathSegment(request_id);
  if (!segment) return UnusableRequestID(request_id);
  base::HttpRequest req{.method = "GET", .url = base_url() + "/v1/videos/" + *segment};
  if (base::Error err = base::CheckRequest(req)) return base::Errorf("xai: build status request: {}", base::W{err});
  req.headers = {{"Authorization", "Bearer " + api_key()}, {"Accept", "application/json"}};
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply = common::Send(ctx, client(), req, VideoFailures(api_key()));
  if (!reply.ok()) return reply.error();
  VideoStatus status;
  if (base::Error err = common::DecodeReply(**reply, "xai", "decode status response", status)) {
    return err;
  }
  return status;
}

base::Result<video::GenerateVideoResponse> Provider::GenerateVideo(const base::Context& ctx,
                                                                   const video::GenerateVideoRequest& req) {
  if (req.model.empty()) return base::Errorf("xai: model is required: {}", base::W{video::ErrInvalidRequest});
  if (req.prompt.empty()) return base::Errorf("xai: prompt is required: {}", base::W{video::ErrInvalidRequest});
  const VideoOptions options = videoOptionsFrom(common::UntypedOptions(req.provider_options, "xai"));

  base::Result<base::HttpRequest> http_req =
      common::NewJSONPost(base_url() + std::string(videoPath(options.mode)), buildVideoBody(req, options),
                          common::JSONHeaders({{"Authorization", "Bearer " + api_key()}}),
                          {.marshal = "xai: marshal video request", .build = "xai: build video request"});
  if (!http_req.ok()) return http_req.error();
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      common::Send(ctx, client(), *http_req, VideoFailures(api_key()));
  if (!reply.ok()) return reply.error();
  wireVideoCreateResponse created;
  base::Error decode_err = common::DecodeReply(**reply, "xai", "decode create response", created);
  (*reply)->Close();
  if (decode_err) return decode_err;
  if (created.request_id.empty()) return base::Error::New("xai: no request_id returned");
  if (!common::PathSegment(created.request_id)) return UnusableRequestID(created.request_id);

  // A fixed-rate ticker on the caller's thread: the first status request one
  // interval after creation; a request slower than the interval leaves one
  // tick pending, so the next starts as soon as it returns.
  auto [poll_ctx, release] = base::WithDeadline(ctx, base::Clock::now() + pollTimeout(options));
  struct Release {
    base::CancelFunc fn;
    ~Release() { fn(); }
  } release_on_return{release};
  const base::Clock::duration interval = pollInterval(options);
  base::Clock::time_point next_tick = base::Clock::now() + interval;
  for (;;) {
    base::Clock::duration wait = next_tick - base::Clock::now();
    base::Error ended = wait > base::Clock::duration::zero() ? poll_ctx.Sleep(wait) : poll_ctx.Err();
    if (ended) return base::Errorf("xai: video generation timed out: {}", base::W{ended});

    base::Result<VideoStatus> status = pollVideoStatus(poll_ctx, created.request_id);
    if (!status.ok()) return status.error();
    if (status->status == "done") {
      if (!status->video || status->video->url.empty()) {
        return base::Error::New("xai: video generation completed but no URL returned");
      }
      if (status->video->respect_moderation.has_value() && !*status->video->respect_moderation) {
        return base::Error::New("xai: video generation blocked by content policy");
      }
      return video::GenerateVideoResponse{.videos = {{.url = status->video->url, .media_type = "video/mp4"}}};
    }
    if (status->status == "failed") {
      if (status->error) {
        return base::Error::New(fmt::format("xai: video generation failed: {} (code: {})",
                                            common::RedactKey(status->error->message, api_key()),
                                            common::RedactKey(status->error->code, api_key())));
      }
      return base::Error::New("xai: video generation failed");
    }
    if (status->status == "expired") return base::Error::New("xai: video generation request expired");

    next_tick += interval;
    const base::Clock::time_point now = base::Clock::now();
    if (next_tick <= now) {
      // Ticks that fell due while the request ran collapse into one.
      next_tick += (now - next_tick) / interval * interval;
    }
  }
}

}  // namespace vantry::provider::xai
