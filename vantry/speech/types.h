// Speech synthesis: the provider-neutral request and response records and the
// four sentinels of the capability. No interface declares the operation; the
// OpenAI adapter offers GenerateSpeech on its own Provider. Records are plain
// values owned by the caller.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "vantry/chat/provider_options.h"

namespace vantry::speech {

inline constexpr base::Sentinel ErrInvalidRequest{"speech: invalid request"};
inline constexpr base::Sentinel ErrProviderUnavailable{"speech: provider unavailable"};
inline constexpr base::Sentinel ErrRateLimited{"speech: rate limited"};
inline constexpr base::Sentinel ErrAuthFailed{"speech: authentication failed"};

struct GenerateSpeechRequest {
  std::string model{};  // required
  std::string text{};   // required: what to speak
  std::string voice{};
  double speed = 0;      // zero: the vendor's default
  std::string format{};  // audio format of the result
  chat::ProviderOptions provider_options{};
};

struct GenerateSpeechResponse {
  base::json::Bytes audio{};  // the audio file as the vendor returned it
  std::string format{};       // the format that was asked for
};

// JSON forms: the snake_case field names; "model", "text" and "audio" are
// always written, every other key is left out when empty.
void ToJSON(base::json::Writer& w, const GenerateSpeechRequest& r);
void ToJSON(base::json::Writer& w, const GenerateSpeechResponse& r);
base::Error FromJSON(const base::json::Value& v, GenerateSpeechRequest& r);
base::Error FromJSON(const base::json::Value& v, GenerateSpeechResponse& r);

}  // namespace vantry::speech
