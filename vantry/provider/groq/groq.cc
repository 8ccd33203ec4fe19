#include "vantry/provider/groq/groq.h"

#include <utility>

#include "vantry/chat/errors.h"
#include "vantry/provider/common/send.h"

namespace vantry::provider::groq {
namespace {

constexpr char kDefaultBaseURL[] = "https://api.groq.com/openai/v1";

constexpr chatcompletions::Traits kTraits{
    .name = "groq",
    .image_warning = "groq: ImagePart not supported by current models",
    .file_warning = "groq: FilePart not supported by current models",
    .reasoning_warning =
        "groq: ReasoningPart on assistant input dropped; Groq has no reasoning replay mechanism",
    .parallel_tool_calls = true,
};

}  // namespace

Provider::Provider(Config config)
    : FamilyProvider(kTraits, std::move(config.api_key),
                     common::BaseURL(std::move(config.base_url), kDefaultBaseURL),
                     common::ClientOrDefault(std::move(config.http_client))) {}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  if (config.api_key.empty()) {
    return base::Errorf("groq: APIKey is required: {}", base::W{chat::ErrInvalidRequest});
  }
  return std::unique_ptr<Provider>(new Provider(std::move(config)));
}

}  // namespace vantry::provider::groq
