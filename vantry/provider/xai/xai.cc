#include "vantry/provider/xai/xai.h"

#include <utility>

#include "vantry/chat/errors.h"
#include "vantry/chat/provider_options.h"

namespace vantry::provider::xai {
namespace {

constexpr char kDefaultBaseURL[] = "https://api.x.ai";

// Read after every family check has passed, so a bad entry never hides a
// refused request.
base::Error AddOptions(const chat::Request& req, common::Object& body) {
  base::Result<Options> options = chat::ProviderOptionsFor<Options>(req.provider_options, "xai");
  if (!options.ok()) return base::Errorf("xai: extract provider options: {}", base::W{options.error()});
  if (!options->reasoning_effort.empty()) body.Set("reasoning_effort", options->reasoning_effort);
  return {};
}

constexpr chatcompletions::Traits kTraits{
    .name = "xai",
    .chat_path = "/v1/chat/completions",
    .image_warning = "xai: ImagePart not supported by current models",
    .file_warning = "xai: FilePart not supported by current models",
    .reasoning_warning =
        "xai: ReasoningPart on assistant input dropped; xAI has no reasoning replay mechanism",
    .extend_body = &AddOptions,
};

}  // namespace

void ToJSON(base::json::Writer& w, const Options& o) {
  w.BeginObject();
  w.MemberOmitEmpty("reasoning_effort", o.reasoning_effort);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, Options& o) {
  return base::json::DecodeObject(v, "Options", {{"reasoning_effort", o.reasoning_effort}});
}

Provider::Provider(common::Connection connection) : FamilyProvider(kTraits, std::move(connection)) {}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  base::Result<common::Connection> connection =
      common::Connect("xai", std::move(config.api_key), std::move(config.base_url), kDefaultBaseURL,
                      std::move(config.http_client));
  if (!connection.ok()) return connection.error();
  return std::unique_ptr<Provider>(new Provider(std::move(*connection)));
}

}  // namespace vantry::provider::xai
