#include "vantry/transcribe/types.h"

namespace vantry::transcribe {

void ToJSON(base::json::Writer& w, const TranscribeRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("audio", r.audio);
  w.MemberOmitEmpty("language", r.language);
  w.MemberOmitEmpty("prompt", r.prompt);
  w.MemberOmitEmpty("temperature", r.temperature);
  w.MemberOmitEmpty("provider_options", r.provider_options);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const TranscriptionSegment& s) {
  w.BeginObject();
  w.Member("id", s.id);
  w.Member("seek", s.seek);
  w.Member("start", s.start);
  w.Member("end", s.end);
  w.Member("text", s.text);
  w.MemberOmitEmpty("tokens", s.tokens);
  w.MemberOmitEmpty("temperature", s.temperature);
  w.MemberOmitEmpty("avg_logprob", s.avg_logprob);
  w.MemberOmitEmpty("compression_ratio", s.compression_ratio);
  w.MemberOmitEmpty("no_speech_prob", s.no_speech_prob);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const TranscribeResponse& r) {
  w.BeginObject();
  w.Member("text", r.text);
  w.MemberOmitEmpty("segments", r.segments);
  w.MemberOmitEmpty("language", r.language);
  w.MemberOmitEmpty("duration", r.duration);
  w.MemberOmitEmpty("warnings", r.warnings);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, TranscribeRequest& r) {
  return base::json::DecodeObject(v, "TranscribeRequest",
                                  {{"model", r.model},
                                   {"audio", r.audio},
                                   {"language", r.language},
                                   {"prompt", r.prompt},
                                   {"temperature", r.temperature},
                                   {"provider_options", r.provider_options}});
}

base::Error FromJSON(const base::json::Value& v, TranscriptionSegment& s) {
  return base::json::DecodeObject(v, "TranscriptionSegment",
                                  {{"id", s.id},
                                   {"seek", s.seek},
                                   {"start", s.start},
                                   {"end", s.end},
                                   {"text", s.text},
                                   {"tokens", s.tokens},
                                   {"temperature", s.temperature},
                                   {"avg_logprob", s.avg_logprob},
                                   {"compression_ratio", s.compression_ratio},
                                   {"no_speech_prob", s.no_speech_prob}});
}

base::Error FromJSON(const base::json::Value& v, TranscribeResponse& r) {
  return base::json::DecodeObject(v, "TranscribeResponse",
                                  {{"text", r.text},
                                   {"segments", r.segments},
                                   {"language", r.language},
                                   {"duration", r.duration},
                                   {"warnings", r.warnings}});
}

}  // namespace vantry::transcribe
