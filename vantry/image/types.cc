#include "vantry/image/types.h"

namespace vantry::image {

void ToJSON(base::json::Writer& w, const GenerateImageRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("prompt", r.prompt);
  w.MemberOmitEmpty("negative_prompt", r.negative_prompt);
  w.MemberOmitEmpty("n", r.n);
  w.MemberOmitEmpty("size", r.size);
  w.MemberOmitEmpty("aspect_ratio", r.aspect_ratio);
  w.MemberOmitEmpty("seed", r.seed);
  w.MemberOmitEmpty("provider_options", r.provider_options);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const GeneratedImage& i) {
  w.BeginObject();
  w.MemberOmitEmpty("data", i.data);
  w.MemberOmitEmpty("url", i.url);
  w.MemberOmitEmpty("base64", i.base64);
  w.MemberOmitEmpty("media_type", i.media_type);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const GenerateImageResponse& r) {
  w.BeginObject();
  w.Member("images", r.images);
  w.MemberOmitEmpty("warnings", r.warnings);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, GenerateImageRequest& r) {
  return base::json::DecodeObject(v, "GenerateImageRequest",
                                  {{"model", r.model},
                                   {"prompt", r.prompt},
                                   {"negative_prompt", r.negative_prompt},
                                   {"n", r.n},
                                   {"size", r.size},
                                   {"aspect_ratio", r.aspect_ratio},
                                   {"seed", r.seed},
                                   {"provider_options", r.provider_options}});
}

base::Error FromJSON(const base::json::Value& v, GeneratedImage& i) {
  return base::json::DecodeObject(
      v, "GeneratedImage",
      {{"data", i.data}, {"url", i.url}, {"base64", i.base64}, {"media_type", i.media_type}});
}

base::Error FromJSON(const base::json::Value& v, GenerateImageResponse& r) {
  return base::json::DecodeObject(v, "GenerateImageResponse",
                                  {{"images", r.images}, {"warnings", r.warnings}});
}

}  // namespace vantry::image
