#include "vantry/provider/groq/groq.h"

#include <utility>

#include "vantry/chat/errors.h"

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

Provider::Provider(common::Connection connection) : FamilyProvider(kTraits, std::move(connection)) {}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  base::Result<common::Connection> connection =
      common::Connect("groq", std::move(config.api_key), std::move(config.base_url), kDefaultBaseURL,
                      std::move(config.http_client));
  if (!connection.ok()) return connection.error();
  return std::unique_ptr<Provider>(new Provider(std::move(*connection)));
}

}  // namespace vantry::provider::groq
