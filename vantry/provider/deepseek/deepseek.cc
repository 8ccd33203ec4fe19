#include "vantry/provider/deepseek/deepseek.h"

#include <utility>

#include "vantry/chat/errors.h"
#include "vantry/provider/common/send.h"

namespace vantry::provider::deepseek {
namespace {

constexpr char kDefaultBaseURL[] = "https://api.deepseek.com";

constexpr chatcompletions::Traits kTraits{
    .name = "deepseek",
    .image_warning = "deepseek: ImagePart not supported by current models",
    .file_warning = "deepseek: FilePart not supported by current models",
    .reasoning_input = chatcompletions::ReasoningInput::kReplay,
    .reasoning_output = chatcompletions::ReasoningOutput::kReasoningContent,
};

}  // namespace

Provider::Provider(Config config)
    : FamilyProvider(kTraits, std::move(config.api_key),
                     common::BaseURL(std::move(config.base_url), kDefaultBaseURL),
                     common::ClientOrDefault(std::move(config.http_client))) {}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  if (config.api_key.empty()) {
    return base::Errorf("deepseek: APIKey is required: {}", base::W{chat::ErrInvalidRequest});
  }
  return std::unique_ptr<Provider>(new Provider(std::move(config)));
}

}  // namespace vantry::provider::deepseek
