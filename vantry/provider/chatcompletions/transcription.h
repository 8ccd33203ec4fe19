// The audio-transcription call that OpenAI and Groq share: the audio goes up
// as a multipart form with the request's settings, the transcript comes back
// as JSON. The two vendors differ only in the fields named in Dialect.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "vantry/transcribe/types.h"

namespace vantry::provider::chatcompletions {

struct TranscriptionDialect {
  // The adapter's name: the head of every error text and its provider-options key.
  std::string_view name;
  // "timestamp_granularities[]" from the option list of that name (Groq);
  // otherwise the one field "segment" and one "include[]" per text of the
  // option list "include" (OpenAI).
  bool granularities_from_options = false;
};

struct TranscriptionForm {
  std::string body;
  std::string content_type;  // "multipart/form-data; boundary=..."
};

// The form, with a random boundary, in this order: "model"; "language",
// "prompt" and "temperature" ("%f") when set; "response_format" (the option's
// text, else "verbose_json"); the granularities and includes of the dialect;
// last the file part "audio.<format>" (DetectAudioFormat, else "mp3") of
// content type "application/octet-stream". Options are read only from an
// untyped JSON object under the dialect's name. Built in memory; cannot fail.
TranscriptionForm BuildTranscriptionForm(const TranscriptionDialect& dialect,
                                         const transcribe::TranscribeRequest& req);

// One transcription call: validation ("<name>: model is required: %w",
// "<name>: audio data is required: %w", both transcribe::ErrInvalidRequest,
// nothing sent), the POST to base_url + "/audio/transcriptions" with the
// bearer key ("<name>: build transcription request: %w"), "<name>: http do:
// %w", "<name>: status %d: %s: %w" (401/403 ErrAuthFailed, 429
// ErrRateLimited, others ErrProviderUnavailable), "<name>: decode
// transcription response: %w". Thread-safe as the client is.
base::Result<transcribe::TranscribeResponse> Transcribe(const base::Context& ctx,
                                                        const TranscriptionDialect& dialect,
                                                        const base::HttpClient& client,
                                                        const std::string& base_url,
                                                        const std::string& api_key,
                                                        const transcribe::TranscribeRequest& req);

}  // namespace vantry::provider::chatcompletions
