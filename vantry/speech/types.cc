#include "vantry/speech/types.h"

namespace vantry::speech {

void ToJSON(base::json::Writer& w, const GenerateSpeechRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("text", r.text);
  w.MemberOmitEmpty("voice", r.voice);
  w.MemberOmitEmpty("speed", r.speed);
  w.MemberOmitEmpty("format", r.format);
  w.MemberOmitEmpty("provider_options", r.provider_options);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const GenerateSpeechResponse& r) {
  w.BeginObject();
  w.Member("audio", r.audio);
  w.MemberOmitEmpty("format", r.format);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, GenerateSpeechRequest& r) {
  return base::json::DecodeObject(v, "GenerateSpeechRequest",
                                  {{"model", r.model},
                                   {"text", r.text},
                                   {"voice", r.voice},
                                   {"speed", r.speed},
                                   {"format", r.format},
                                   {"provider_options", r.provider_options}});
}

base::Error FromJSON(const base::json::Value& v, GenerateSpeechResponse& r) {
  return base::json::DecodeObject(v, "GenerateSpeechResponse", {{"audio", r.audio}, {"format", r.format}});
}

}  // namespace vantry::speech
