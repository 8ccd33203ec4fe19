// Chat adapter for Groq's chat-completions API: the conversation is posted to
// "/chat/completions" and answered with one JSON reply or an event stream.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "vantry/provider/chatcompletions/engine.h"
#include "vantry/provider/chatcompletions/transcription.h"
#include "vantry/transcribe/types.h"

namespace vantry::provider::groq {

struct Config {
  std::string api_key{};   // required
  std::string base_url{};  // empty: "https://api.groq.com/openai/v1"
  // Used as it is; none: a client whose overall time-out of 300 s covers the
  // whole exchange, a streamed body included.
  std::optional<base::HttpClient> http_client{};
};

// Chat, ChatStream and Name ("groq") of the chat-provider contract. Failures
// carry "groq: " in front; vendor failures wrap the chat sentinels (400
// ErrInvalidRequest or ErrContextLength, 401/403 ErrAuthFailed, 429
// ErrRateLimited, others ErrProviderUnavailable). Fixed after New; any number
// of calls may run at once.
//
// Transcribe posts the audio as a multipart form to "/audio/transcriptions";
// its failures carry "groq: " and wrap the transcribe sentinels (400 gives
// ErrProviderUnavailable). The "groq" provider options may set
// "response_format" and the list "timestamp_granularities".
class Provider final : public chatcompletions::FamilyProvider {
 public:
  base::Result<transcribe::TranscribeResponse> Transcribe(const base::Context& ctx,
                                                          const transcribe::TranscribeRequest& req);

 private:
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  explicit Provider(common::Connection connection);
};

// The multipart form that Transcribe sends for `req` (random boundary).
chatcompletions::TranscriptionForm buildTranscriptionForm(const transcribe::TranscribeRequest& req);

// An empty api_key fails with "groq: APIKey is required: ..." wrapping
// chat::ErrInvalidRequest. Nothing is sent.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::groq
