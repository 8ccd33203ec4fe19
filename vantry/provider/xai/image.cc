#include "vantry/provider/xai/image.h"

#include <utility>
#include <vector>

#include "vantry/image/provider_options.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/send.h"
#include "vantry/provider/xai/xai.h"

namespace vantry::provider::xai {
namespace {

struct wireImageRequest {
  std::string model;
  std::string prompt;
  std::int64_t n = 1;
  std::string aspect_ratio;
  std::string output_format;
  std::string quality;
  bool sync_mode = false;
  std::string resolution;
  std::string user;
  std::string response_format = "b64_json";
};

void ToJSON(base::json::Writer& w, const wireImageRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("prompt", r.prompt);
  w.Member("n", r.n);
  w.MemberOmitEmpty("aspect_ratio", r.aspect_ratio);
  w.MemberOmitEmpty("output_format", r.output_format);
  w.MemberOmitEmpty("quality", r.quality);
  w.MemberOmitEmpty("sync_mode", r.sync_mode);
  w.MemberOmitEmpty("resolution", r.resolution);
  w.MemberOmitEmpty("user", r.user);
  w.Member("response_format", r.response_format);
  w.EndObject();
}

struct wireImageData {
  std::string url;
  std::string b64_json;
  std::string revised_prompt;
};

base::Error FromJSON(const base::json::Value& v, wireImageData& d) {
  return base::json::DecodeObject(
      v, "wireImageData", {{"url", d.url}, {"b64_json", d.b64_json}, {"revised_prompt", d.revised_prompt}});
}

struct wireImageUsage {
  double cost_in_usd_ticks = 0;
};

base::Error FromJSON(const base::json::Value& v, wireImageUsage& u) {
  return base::json::DecodeObject(v, "wireImageUsage", {{"cost_in_usd_ticks", u.cost_in_usd_ticks}});
}

struct wireImageResponse {
  std::vector<wireImageData> data;
  wireImageUsage usage;
};

base::Error FromJSON(const base::json::Value& v, wireImageResponse& r) {
  return base::json::DecodeObject(v, "wireImageResponse", {{"data", r.data}, {"usage", r.usage}});
}

constexpr common::CapabilitySentinels kImageSentinels{&image::ErrInvalidRequest, &image::ErrProviderUnavailable,
                                                      &image::ErrRateLimited, &image::ErrAuthFailed};

}  // namespace

void ToJSON(base::json::Writer& w, const ImageOptions& o) {
  w.BeginObject();
  w.MemberOmitEmpty("output_format", o.output_format);
  w.MemberOmitEmpty("sync_mode", o.sync_mode);
  w.MemberOmitEmpty("aspect_ratio", o.aspect_ratio);
  w.MemberOmitEmpty("resolution", o.resolution);
  w.MemberOmitEmpty("quality", o.quality);
  w.MemberOmitEmpty("user", o.user);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, ImageOptions& o) {
  return base::json::DecodeObject(v, "ImageOptions",
                                  {{"output_format", o.output_format},
                                   {"sync_mode", o.sync_mode},
                                   {"aspect_ratio", o.aspect_ratio},
                                   {"resolution", o.resolution},
                                   {"quality", o.quality},
                                   {"user", o.user}});
}

std::string outputFormatToMediaType(const std::string& output_format) {
  if (output_format == "gif") return "image/gif";
  if (output_format == "jpg" || output_format == "jpeg") return "image/jpeg";
  if (output_format == "webp") return "image/webp";
  return "image/png";
}

base::Result<image::GenerateImageResponse> Provider::GenerateImage(const base::Context& ctx,
                                                                   const image::GenerateImageRequest& req) {
  if (req.model.empty()) return base::Errorf("xai: model is required: {}", base::W{image::ErrInvalidRequest});
  if (req.prompt.empty()) return base::Errorf("xai: prompt is required: {}", base::W{image::ErrInvalidRequest});
  base::Result<ImageOptions> options = image::ProviderOptionsFor<ImageOptions>(req.provider_options, "xai");
  if (!options.ok()) return base::Errorf("xai: parse provider options: {}", base::W{options.error()});

  wireImageRequest body{.model = req.model,
                        .prompt = req.prompt,
                        .n = req.n > 0 ? req.n : 1,
                        .aspect_ratio = req.aspect_ratio.empty() ? options->aspect_ratio : req.aspect_ratio,
                        .output_format = options->output_format,
                        .quality = options->quality,
                        .sync_mode = options->sync_mode,
                        .resolution = options->resolution,
                        .user = options->user};
  base::Result<base::HttpRequest> http_req = common::NewJSONPost(
      base_url() + "/v1/images/generations", body, common::JSONHeaders({{"Authorization", "Bearer " + api_key()}}),
      {.marshal = "xai: marshal image request", .build = "xai: build image request"});
  if (!http_req.ok()) return http_req.error();
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      common::Send(ctx, client(), *http_req,
                   {.transport = common::WrapAs("xai: http do"),
                    .status = common::CapabilityClassifier("xai", kImageSentinels, false),
                    .api_key = api_key()});
  if (!reply.ok()) return reply.error();
  wireImageResponse wire;
  if (base::Error err = common::DecodeReply(**reply, "xai", "decode image response", wire)) return err;

  const std::string media_type = outputFormatToMediaType(body.output_format);
  image::GenerateImageResponse out;
  out.images.reserve(wire.data.size());
  for (wireImageData& d : wire.data) {
    image::GeneratedImage img;
    if (!d.b64_json.empty()) {
      img.base64 = std::move(d.b64_json);
      img.media_type = media_type;
    }
    if (!d.url.empty()) img.url = std::move(d.url);
    out.images.push_back(std::move(img));
  }
  return out;
}

}  // namespace vantry::provider::xai
