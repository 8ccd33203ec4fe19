#include "vantry/provider/azure/azure.h"

#include <fmt/format.h>

#include <utility>

#include "vantry/chat/errors.h"
#include "vantry/provider/chatcompletions/engine.h"

namespace vantry::provider::azure {
namespace {

constexpr char kDefaultAPIVersion[] = "2024-02-01";

constexpr chatcompletions::Traits kTraits{
    .name = "azure",
    .image_warning = "azure: ImagePart not supported by current models",
    .file_warning = "azure: FilePart not supported by current models",
    .reasoning_warning = "azure: ReasoningPart on assistant input dropped; Azure OpenAI has no "
                         "reasoning replay mechanism",
};

}  // namespace

Provider::Provider(Config config)
    : api_key_(std::move(config.api_key)),
      endpoint_(chatcompletions::BaseURL(std::move(config.endpoint), "")),
      deployment_(std::move(config.deployment)),
      api_version_(config.api_version.empty() ? kDefaultAPIVersion : std::move(config.api_version)),
      client_(chatcompletions::ClientOrDefault(std::move(config.http_client))) {}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  if (config.api_key.empty()) {
    return base::Errorf("azure: APIKey is required: {}", base::W{chat::ErrInvalidRequest});
  }
  if (config.endpoint.empty()) {
    return base::Errorf("azure: Endpoint is required: {}", base::W{chat::ErrInvalidRequest});
  }
  if (config.deployment.empty()) {
    return base::Errorf("azure: Deployment is required: {}", base::W{chat::ErrInvalidRequest});
  }
  return std::unique_ptr<Provider>(new Provider(std::move(config)));
}

std::string Provider::chatURL() const {
  return fmt::format("{}/openai/deployments/{}/chat/completions?api-version={}", endpoint_,
                     deployment_, api_version_);
}

std::string Provider::embedURL() const {
  return fmt::format("{}/openai/deployments/{}/embeddings?api-version={}", endpoint_, deployment_,
                     api_version_);
}

std::string Provider::imageURL() const {
  return fmt::format("{}/openai/deployments/{}/images/generations?api-version={}", endpoint_,
                     deployment_, api_version_);
}

std::string Provider::Name() const { return "azure"; }

base::Result<chat::Response> Provider::Chat(const base::Context& ctx, const chat::Request& req) {
  return chatcompletions::Chat(ctx, kTraits, {&client_, chatURL(), {"api-key", api_key_}}, req);
}

base::Result<std::unique_ptr<chat::Stream>> Provider::ChatStream(const base::Context& ctx,
                                                                const chat::Request& req) {
  return chatcompletions::ChatStream(ctx, kTraits, {&client_, chatURL(), {"api-key", api_key_}}, req);
}

}  // namespace vantry::provider::azure
