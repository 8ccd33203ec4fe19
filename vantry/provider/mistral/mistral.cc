#include "vantry/provider/mistral/mistral.h"

#include <utility>

#include "vantry/chat/errors.h"

namespace vantry::provider::mistral {
namespace {

constexpr char kDefaultBaseURL[] = "https://api.mistral.ai/v1";

constexpr chatcompletions::Traits kTraits{
    .name = "mistral",
    .image_warning = "mistral: ImagePart not supported",
    .file_warning = "mistral: FilePart not supported",
    .reasoning_warning =
        "mistral: ReasoningPart on assistant input dropped; Mistral has no reasoning replay mechanism",
};

}  // namespace

Provider::Provider(Config config)
    : FamilyProvider(kTraits, std::move(config.api_key),
                     chatcompletions::BaseURL(std::move(config.base_url), kDefaultBaseURL),
                     chatcompletions::ClientOrDefault(std::move(config.http_client))) {}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  if (config.api_key.empty()) {
    return base::Errorf("mistral: APIKey is required: {}", base::W{chat::ErrInvalidRequest});
  }
  return std::unique_ptr<Provider>(new Provider(std::move(config)));
}

}  // namespace vantry::provider::mistral
