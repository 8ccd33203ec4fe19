// Chat adapter for Mistral's chat-completions API (a member of the chat-completions
// family); the same Provider will also offer embeddings.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "vantry/provider/chatcompletions/engine.h"

namespace vantry::provider::mistral {

struct Config {
  std::string api_key{};   // required
  std::string base_url{};  // empty: "https://api.mistral.ai/v1"
  // Used as it is; none: a client whose overall time-out of 300 s covers the
  // whole exchange, a streamed body included.
  std::optional<base::HttpClient> http_client{};
};

// Chat, ChatStream and Name ("mistral") of the chat-provider contract. Failures
// carry "mistral: " in front; vendor failures wrap the chat sentinels (400
// ErrInvalidRequest or ErrContextLength, 401/403 ErrAuthFailed, 429
// ErrRateLimited, others ErrProviderUnavailable). Fixed after New; any number
// of calls may run at once.
class Provider final : public chatcompletions::FamilyProvider {
 private:
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  explicit Provider(Config config);
};

// An empty api_key fails with "mistral: APIKey is required: ..." wrapping
// chat::ErrInvalidRequest. Nothing is sent.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::mistral
