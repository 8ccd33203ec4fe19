// Adapter for the OpenAI API and every server that speaks it. One Provider
// serves the chat-provider contract over two wire APIs of the vendor, chat
// completions ("/chat/completions") and responses ("/responses"), picking one
// per request: responses only for requests that offer tools and ask for
// reasoning (an "openai" reasoning_effort other than "none", or a model that
// reasons by default).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "vantry/chat/types.h"
#include "vantry/embed/types.h"
#include "vantry/provider/common/adapter.h"
#include "vantry/provider/chatcompletions/transcription.h"
#include "vantry/speech/types.h"
#include "vantry/transcribe/types.h"

namespace vantry::provider::openai {

// The provider-options entry "openai" of a chat request. An entry that cannot
// be read as Options counts as empty.
struct Options {
  std::string reasoning_effort{};   // "reasoning_effort", left out when empty
  std::string reasoning_summary{};  // "reasoning_summary", left out when empty
};
void ToJSON(base::json::Writer& w, const Options& o);
base::Error FromJSON(const base::json::Value& v, Options& o);

struct Config {
  std::string api_key{};   // the bearer key; may be empty except for the public API
  std::string base_url{};  // blank: the public API; a base without a path gets "/v1"
  // Used as it is; none: a client whose overall time-out of 300 s covers the
  // whole exchange, a streamed body included.
  std::optional<base::HttpClient> http_client{};
};

// Chat, ChatStream and Name ("openai"). Failures carry "openai: " in front;
// vendor failures wrap the chat sentinels (400 ErrInvalidRequest or
// ErrContextLength, 401/403 ErrAuthFailed, 429 ErrRateLimited, others
// ErrProviderUnavailable). Fixed after New; any number of calls may run at once.
//
// The same Provider embeds texts, synthesises speech and transcribes audio;
// those failures wrap the sentinels of embed, speech and transcribe.
class Provider final : public common::ChatAdapter, public embed::Provider {
 public:
  std::string Name() const override { return "openai"; }

  // POST "/embeddings". The "openai" provider options, read only when they are
  // an untyped JSON object, may set "dimensions" (a float above 0, truncated)
  // and "user" (a text). Vectors come in reply order with the vendor's index.
  // Errors: "openai: model is required" / "at least one input is required"
  // (embed::ErrInvalidRequest, nothing sent); "openai: http do: %w";
  // "openai: status %d: %s: %w" (401/403 ErrAuthFailed, 429 ErrRateLimited,
  // others ErrProviderUnavailable); "openai: decode embed response: %w".
  base::Result<embed::Response> Embed(const base::Context& ctx, const embed::Request& req) override;

  // POST "/audio/speech"; the reply body is the audio. Format (default "mp3")
  // must be one of mp3, opus, aac, flac, wav, pcm. Failures wrap the speech
  // sentinels (400 gives ErrProviderUnavailable).
  base::Result<speech::GenerateSpeechResponse> GenerateSpeech(const base::Context& ctx,
                                                              const speech::GenerateSpeechRequest& req);

  // POST "/audio/transcriptions" as a multipart form (the whole audio held in
  // memory). Failures wrap the transcribe sentinels (400 gives
  // ErrProviderUnavailable); a reply that is not JSON fails to decode.
  base::Result<transcribe::TranscribeResponse> Transcribe(const base::Context& ctx,
                                                          const transcribe::TranscribeRequest& req);

  // base_url(): the normalised API root, never ending in "/". The key is
  // kept as given, not trimmed.

 private:
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  explicit Provider(common::Connection connection) : ChatAdapter(std::move(connection)) {}

  // The wire API of the request (selectWireAPI) builds the body, reads the
  // reply and the stream's events.
  base::Result<common::Outgoing> Prepare(const base::Context& ctx, const chat::Request& req,
                                         bool stream) const override;
  base::Result<chat::Response> ReadAnswer(base::HttpBodyStream& body, const chat::Request& req,
                                          std::vector<chat::Warning> warnings) const override;
  std::unique_ptr<chat::Stream> OpenStream(std::unique_ptr<base::HttpBodyStream> body, const chat::Request& req,
                                           std::vector<chat::Warning> warnings) const override;
};

// The multipart form that Transcribe sends for `req` (random boundary; the
// "openai" options may set "response_format" and the list "include").
chatcompletions::TranscriptionForm buildTranscriptionForm(const transcribe::TranscribeRequest& req);

// Fails only for an empty api_key with the public API as base:
// "openai: APIKey is required for api.openai.com: ..." wrapping
// chat::ErrInvalidRequest. Nothing is sent.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::openai
