// The embeddings reply that OpenAI, Azure OpenAI and Mistral share: a "data"
// list of vectors with their input positions, the model and the token usage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vantry/embed/types.h"
#include "vantry/provider/common/status.h"

namespace vantry::provider::chatcompletions {

inline constexpr common::CapabilitySentinels kEmbedSentinels{&embed::ErrInvalidRequest,
                                                     &embed::ErrProviderUnavailable,
                                                     &embed::ErrRateLimited, &embed::ErrAuthFailed};

struct wireEmbedding {
  std::string object{};
  std::int64_t index = 0;
  std::vector<float> embedding{};
};

struct wireEmbedUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t total_tokens = 0;
};

struct wireEmbedResponse {
  std::string id{};
  std::string object{};
  std::vector<wireEmbedding> data{};
  std::string model{};
  wireEmbedUsage usage{};
};
base::Error FromJSON(const base::json::Value& v, wireEmbedding& e);
base::Error FromJSON(const base::json::Value& v, wireEmbedUsage& u);
base::Error FromJSON(const base::json::Value& v, wireEmbedResponse& r);

// Where each element of "data" goes in the Response.
enum class EmbedPlacement {
  // In reply order, with the element's own "index" whatever it holds.
  kReplyOrder,
  // As many entries as "data" has elements, each element at the entry its
  // "index" names (a later one wins); an index below 0 or not below that
  // number names no entry and the element is dropped. An entry that no
  // element names keeps index 0 and an empty vector.
  kByIndex,
};

// The Response of a decoded reply: its model, its vectors placed as asked and
// its usage.
embed::Response EmbedResponse(wireEmbedResponse reply, EmbedPlacement placement);

}  // namespace vantry::provider::chatcompletions
