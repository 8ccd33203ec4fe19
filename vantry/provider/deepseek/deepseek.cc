#include "vantry/provider/deepseek/deepseek.h"

#include <utility>

#include "vantry/chat/errors.h"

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

Provider::Provider(common::Connection connection) : FamilyProvider(kTraits, std::move(connection)) {}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  base::Result<common::Connection> connection =
      common::Connect("deepseek", std::move(config.api_key), std::move(config.base_url), kDefaultBaseURL,
                      std::move(config.http_client));
  if (!connection.ok()) return connection.error();
  return std::unique_ptr<Provider>(new Provider(std::move(*connection)));
}

}  // namespace vantry::provider::deepseek
