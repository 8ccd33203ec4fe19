#include "vantry/video/types.h"

namespace vantry::video {

void ToJSON(base::json::Writer& w, const GenerateVideoRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("prompt", r.prompt);
  w.MemberOmitEmpty("duration", r.duration);
  w.MemberOmitEmpty("resolution", r.resolution);
  w.MemberOmitEmpty("frame_rate", r.frame_rate);
  w.MemberOmitEmpty("provider_options", r.provider_options);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const VideoResult& v) {
  w.BeginObject();
  w.MemberOmitEmpty("data", v.data);
  w.MemberOmitEmpty("url", v.url);
  w.MemberOmitEmpty("media_type", v.media_type);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const GenerateVideoResponse& r) {
  w.BeginObject();
  w.Member("videos", r.videos);
  w.MemberOmitEmpty("warnings", r.warnings);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, GenerateVideoRequest& r) {
  return base::json::DecodeObject(v, "GenerateVideoRequest",
                                  {{"model", r.model},
                                   {"prompt", r.prompt},
                                   {"duration", r.duration},
                                   {"resolution", r.resolution},
                                   {"frame_rate", r.frame_rate},
                                   {"provider_options", r.provider_options}});
}

base::Error FromJSON(const base::json::Value& v, VideoResult& out) {
  return base::json::DecodeObject(
      v, "VideoResult", {{"data", out.data}, {"url", out.url}, {"media_type", out.media_type}});
}

base::Error FromJSON(const base::json::Value& v, GenerateVideoResponse& r) {
  return base::json::DecodeObject(v, "GenerateVideoResponse",
                                  {{"videos", r.videos}, {"warnings", r.warnings}});
}

}  // namespace vantry::video
