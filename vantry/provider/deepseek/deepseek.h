// Chat adapter for DeepSeek's chat-completions API. The model's reasoning travels
// in "reasoning_content" both ways: reasoning parts of assistant messages are
// sent back in it, and replies' reasoning becomes a leading ReasoningPart (a
// ReasoningDelta in a stream).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "vantry/provider/chatcompletions/engine.h"

namespace vantry::provider::deepseek {

struct Config {
  std::string api_key{};   // required
  std::string base_url{};  // empty: "https://api.deepseek.com"
  // Used as it is; none: a client whose overall time-out of 300 s covers the
  // whole exchange, a streamed body included.
  std::optional<base::HttpClient> http_client{};
};

// Chat, ChatStream and Name ("deepseek") of the chat-provider contract. Failures
// carry "deepseek: " in front; vendor failures wrap the chat sentinels (400
// ErrInvalidRequest or ErrContextLength, 401/403 ErrAuthFailed, 429
// ErrRateLimited, others ErrProviderUnavailable). Fixed after New; any number
// of calls may run at once.
class Provider final : public chatcompletions::FamilyProvider {
 private:
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  explicit Provider(common::Connection connection);
};

// An empty api_key fails with "deepseek: APIKey is required: ..." wrapping
// chat::ErrInvalidRequest. Nothing is sent.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::deepseek
