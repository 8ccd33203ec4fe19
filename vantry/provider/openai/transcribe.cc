/*
 * Binds transcription to the shared chat completions code: both functions pass the same dialect,
 * so the name "openai" selects the options and prefixes the errors, and the provider adds its
 * client, base URL and key.
 */
#include "vantry/provider/chatcompletions/transcription.h"
#include "vantry/provider/openai/openai.h"

namespace vantry::provider::openai {
namespace {
constexpr chatcompletions::TranscriptionDialect kDialect{.name = "openai"};
}  // namespace

chatcompletions::TranscriptionForm buildTranscriptionForm(const transcribe::TranscribeRequest& req) {
  return chatcompletions::BuildTranscriptionForm(kDialect, req);
}

base::Result<transcribe::TranscribeResponse> Provider::Transcribe(const base::Context& ctx,
                                                                  const transcribe::TranscribeRequest& req) {
  return chatcompletions::Transcribe(ctx, kDialect, client(), base_url(), api_key(), req);
}

}  // namespace vantry::provider::openai
