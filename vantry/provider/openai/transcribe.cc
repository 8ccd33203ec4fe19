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
  return chatcompletions::Transcribe(ctx, kDialect, client_, base_url_, api_key_, req);
}

}  // namespace vantry::provider::openai
