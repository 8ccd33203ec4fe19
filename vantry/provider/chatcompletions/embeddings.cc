#include "vantry/provider/chatcompletions/embeddings.h"

#include <utility>

namespace vantry::provider::chatcompletions {

base::Error FromJSON(const base::json::Value& v, wireEmbedding& e) {
  return base::json::DecodeObject(
      v, "wireEmbedding", {{"object", e.object}, {"index", e.index}, {"embedding", e.embedding}});
}

base::Error FromJSON(const base::json::Value& v, wireEmbedUsage& u) {
  return base::json::DecodeObject(
      v, "wireEmbedUsage", {{"prompt_tokens", u.prompt_tokens}, {"total_tokens", u.total_tokens}});
}

base::Error FromJSON(const base::json::Value& v, wireEmbedResponse& r) {
  return base::json::DecodeObject(v, "wireEmbedResponse",
                                  {{"id", r.id},
                                   {"object", r.object},
                                   {"data", r.data},
                                   {"model", r.model},
                                   {"usage", r.usage}});
}

embed::Response EmbedResponse(wireEmbedResponse reply, EmbedPlacement placement) {
  embed::Response out{.model = std::move(reply.model),
                      .usage = {.prompt_tokens = reply.usage.prompt_tokens,
                                .total_tokens = reply.usage.total_tokens}};
  const std::size_t n = reply.data.size();
  out.embeddings.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    wireEmbedding& e = reply.data[i];
    std::size_t slot = i;
    if (placement == EmbedPlacement::kByIndex) {
      if (e.index < 0 || static_cast<std::uint64_t>(e.index) >= n) continue;
      slot = static_cast<std::size_t>(e.index);
    }
    out.embeddings[slot] = embed::Embedding{.index = e.index, .vector = std::move(e.embedding)};
  }
  return out;
}

}  // namespace vantry::provider::chatcompletions
