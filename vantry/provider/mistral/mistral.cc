#include "vantry/provider/mistral/mistral.h"

#include <utility>

#include "vantry/chat/errors.h"
#include "vantry/provider/chatcompletions/embeddings.h"
#include "vantry/provider/common/reply.h"

namespace vantry::provider::mistral {
namespace {

constexpr char kDefaultBaseURL[] = "https://api.mistral.ai/v1";

constexpr chatcompletions::Traits kTraits{
    .name = "mistral",
    .image_warning = "mistral: ImagePart not supported",
    .file_warning = "mistral: FilePart not supported",
    .reasoning_warning = "mistral: ReasoningPart on assistant input dropped; Mistral has no reasoning replay mechanism",
    .tool_parameters_required = true,
};

}  // namespace

Provider::Provider(common::Connection connection) : FamilyProvider(kTraits, std::move(connection)) {}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  base::Result<common::Connection> connection =
      common::Connect("mistral", std::move(config.api_key), std::move(config.base_url), kDefaultBaseURL,
                      std::move(config.http_client));
  if (!connection.ok()) return connection.error();
  return std::unique_ptr<Provider>(new Provider(std::move(*connection)));
}

base::Result<embed::Response> Provider::Embed(const base::Context& ctx, const embed::Request& req) {
  if (req.model.empty()) {
    return base::Errorf("mistral: model is required: {}", base::W{chat::ErrInvalidRequest});
  }
  if (req.inputs.empty()) {
    return base::Errorf("mistral: at least one input is required: {}", base::W{chat::ErrInvalidRequest});
  }
  common::Object body;
  body.Set("input", req.inputs);
  body.Set("model", req.model);
  base::Result<base::HttpRequest> http_req = chatcompletions::NewRequest(kTraits, EndpointFor("/embeddings"), body);
  if (!http_req.ok()) return http_req.error();
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      common::Send(ctx, client(), *http_req, common::ChatFailures("mistral", api_key()));
  if (!reply.ok()) return reply.error();
  chatcompletions::wireEmbedResponse wire;
  if (base::Error err = common::DecodeReply(**reply, "mistral", "decode embed response", wire,
                                                  common::ReplyKind::kEmbeddings)) {
    return err;
  }
  return chatcompletions::EmbedResponse(std::move(wire), chatcompletions::EmbedPlacement::kByIndex);
}

}  // namespace vantry::provider::mistral
