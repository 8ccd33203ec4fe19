// Speech to text: the provider-neutral request and response records and the
// four sentinels of the capability. No interface declares the operation; the
// OpenAI and Groq adapters offer Transcribe on their own Provider. Records are
// plain values owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vantry/chat/provider_options.h"

namespace vantry::transcribe {

inline constexpr base::Sentinel ErrInvalidRequest{"transcribe: invalid request"};
inline constexpr base::Sentinel ErrProviderUnavailable{"transcribe: provider unavailable"};
inline constexpr base::Sentinel ErrRateLimited{"transcribe: rate limited"};
inline constexpr base::Sentinel ErrAuthFailed{"transcribe: authentication failed"};

struct TranscribeRequest {
  std::string model{};        // required
  base::json::Bytes audio{};  // the whole audio file; required
  std::string language{};
  std::string prompt{};  // guides the transcription
  float temperature = 0;  // zero: the vendor's default
  chat::ProviderOptions provider_options{};
};

// A timed piece of the transcript, as the vendor reported it.
struct TranscriptionSegment {
  std::int64_t id = 0;
  std::int64_t seek = 0;
  double start = 0;  // seconds
  double end = 0;    // seconds
  std::string text{};
  std::vector<std::int64_t> tokens{};
  double temperature = 0;
  double avg_logprob = 0;
  double compression_ratio = 0;
  double no_speech_prob = 0;
};

struct TranscribeResponse {
  std::string text{};
  std::vector<TranscriptionSegment> segments{};
  std::string language{};
  double duration = 0;  // seconds, as reported
  std::vector<std::string> warnings{};
};

// JSON forms: the snake_case field names; "model", "audio", "text" and the
// first five keys of a segment are always written, every other key is left
// out when empty.
void ToJSON(base::json::Writer& w, const TranscribeRequest& r);
void ToJSON(base::json::Writer& w, const TranscriptionSegment& s);
void ToJSON(base::json::Writer& w, const TranscribeResponse& r);
base::Error FromJSON(const base::json::Value& v, TranscribeRequest& r);
base::Error FromJSON(const base::json::Value& v, TranscriptionSegment& s);
base::Error FromJSON(const base::json::Value& v, TranscribeResponse& r);

}  // namespace vantry::transcribe
