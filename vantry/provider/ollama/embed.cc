#include <string>
#include <utility>
#include <vector>

#include "vantry/chat/errors.h"
#include "vantry/provider/chatcompletions/support.h"
#include "vantry/provider/ollama/ollama.h"

namespace vantry::provider::ollama {
namespace {

constexpr std::size_t kEmbedErrorBodyLimit = 1024;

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
  base::Result<std::string> encoded = base::json::Marshal(ollamaEmbedRequest{req.model, req.inputs});
  if (!encoded.ok()) return base::Errorf("ollama: marshal request: {}", base::W{encoded.error()});
  base::HttpRequest http{.method = "POST", .url = base_url_ + "/api/embed"};
  if (base::Error err = base::CheckRequest(http)) return base::Errorf("ollama: build request: {}", base::W{err});
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  http.body = std::move(*encoded);
  base::Result<std::unique_ptr<base::HttpBodyStream>> resp = http_.Stream(ctx, http);
  if (!resp.ok()) return base::Errorf("ollama: http call: {}", base::W{resp.error()});
  std::unique_ptr<base::HttpBodyStream> reply = std::move(*resp);
  const int status = reply->status();
  if (status < 200 || status > 299) {  // classifyEmbedStatus
    std::string snippet = chat::SanitizeErrorBody(reply->ReadAtMost(kEmbedErrorBodyLimit));
    const base::Sentinel* sentinel = &embed::ErrProviderUnavailable;
    if (status == 401 || status == 403) {
      sentinel = &embed::ErrAuthFailed;
    } else if (status == 429) {
      sentinel = &embed::ErrRateLimited;
    }
    return base::Errorf("ollama: http {}: {}: {}", status, snippet, base::W{base::Error(*sentinel)});
  }
  ollamaEmbedResponse wire;
  if (base::Error err = chatcompletions::DecodeReply(*reply, "ollama", "decode response", wire,
                                                     chatcompletions::ReplyKind::kEmbeddings)) {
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
