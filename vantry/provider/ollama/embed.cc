#include <string>
#include <utility>
#include <vector>

#include "vantry/chat/errors.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/send.h"
#include "vantry/provider/ollama/ollama_internal.h"
#include "vantry/provider/ollama/ollama.h"

namespace vantry::provider::ollama {
namespace {

constexpr common::CapabilitySentinels kEmbedSentinels{&embed::ErrInvalidRequest, &embed::ErrProviderUnavailable,
                                                      &embed::ErrRateLimited, &embed::ErrAuthFailed};

struct ollamaEmbedRequest {
  const std::string& model;
  const std::vector<std::string>& input;
};
void ToJSON(base::json::Writer& w, const ollamaEmbedRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("input", r.input);
  w.EndObject();
}

struct ollamaEmbedResponse {
  std::string model;
  std::vector<std::vector<float>> embeddings;
  std::int64_t prompt_eval_count = 0;
};
base::Error FromJSON(const base::json::Value& v, ollamaEmbedResponse& r) {
  return base::json::DecodeObject(v, "ollamaEmbedResponse",
                                  {{"model", r.model},
                                   {"embeddings", r.embeddings},
                                   {"prompt_eval_count", r.prompt_eval_count}});
}

}  // namespace

base::Result<embed::Response> Provider::Embed(const base::Context& ctx, const embed::Request& req) {
  if (req.model.empty()) return base::Errorf("ollama: model is required: {}", base::W{embed::ErrInvalidRequest});
  if (req.inputs.empty()) {
    return base::Errorf("ollama: at least one input is required: {}", base::W{embed::ErrInvalidRequest});
  }
  base::Result<base::HttpRequest> http =
      common::NewJSONPost(base_url() + "/api/embed", ollamaEmbedRequest{req.model, req.inputs}, common::JSONHeaders({}),
                          {.marshal = "ollama: marshal request", .build = "ollama: build request"});
  if (!http.ok()) return http.error();
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply = common::Send(ctx, client(), *http, Failures(kEmbedSentinels));
  if (!reply.ok()) return reply.error();
  ollamaEmbedResponse wire;
  if (base::Error err = common::DecodeReply(**reply, "ollama", "decode response", wire,
                                                     common::ReplyKind::kEmbeddings)) {
    return err;
  }
  if (wire.embeddings.size() != req.inputs.size()) {
    return base::Errorf("ollama: expected {} embeddings, got {}: {}", req.inputs.size(), wire.embeddings.size(),
                        base::W{embed::ErrProviderUnavailable});
  }
  embed::Response out{.model = wire.model.empty() ? req.model : std::move(wire.model),
                      .usage = {.prompt_tokens = wire.prompt_eval_count, .total_tokens = wire.prompt_eval_count}};
  for (std::size_t i = 0; i < wire.embeddings.size(); ++i) {
    out.embeddings.push_back({.index = static_cast<std::int64_t>(i), .vector = std::move(wire.embeddings[i])});
  }
  return out;
}

}  // namespace vantry::provider::ollama
