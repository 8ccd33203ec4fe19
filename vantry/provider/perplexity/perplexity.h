// Chat adapter for Perplexity's chat-completions API: two settings of the request
// metadata reach the body, and a reply's citations come back as provider
// metadata under "perplexity:citations".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "vantry/provider/chatcompletions/engine.h"

namespace vantry::provider::perplexity {

struct Config {
  std::string api_key{};   // required
  std::string base_url{};  // empty: "https://api.perplexity.ai"
  // Used as it is; none: a client whose overall time-out of 300 s covers the
  // whole exchange, a streamed body included.
  std::optional<base::HttpClient> http_client{};
};

// Chat, ChatStream and Name ("perplexity") of the chat-provider contract. Failures
// carry "perplexity: " in front; vendor failures wrap the chat sentinels (400
// ErrInvalidRequest or ErrContextLength, 401/403 ErrAuthFailed, 429
// ErrRateLimited, others ErrProviderUnavailable). Fixed after New; any number
// of calls may run at once.
class Provider final : public chatcompletions::FamilyProvider {
 private:
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  explicit Provider(common::Connection connection);
};

// An empty api_key fails with "perplexity: APIKey is required: ..." wrapping
// chat::ErrInvalidRequest. Nothing is sent.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::perplexity
