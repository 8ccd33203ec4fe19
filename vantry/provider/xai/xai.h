// Chat adapter for xAI's chat-completions API (requests go to "/v1/..." under
// the base URL); the "xai" provider options may set the reasoning effort.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "vantry/provider/chatcompletions/engine.h"

namespace vantry::provider::xai {

// The chat options of the provider-options entry "xai", read with
// chat::ProviderOptionsFor. A reasoning_effort is sent as it is.
struct Options {
  std::string reasoning_effort{};  // "reasoning_effort", left out when empty
};
void ToJSON(base::json::Writer& w, const Options& o);
base::Error FromJSON(const base::json::Value& v, Options& o);

struct Config {
  std::string api_key{};   // required
  std::string base_url{};  // empty: "https://api.x.ai"
  // Used as it is; none: a client whose overall time-out of 300 s covers the
  // whole exchange, a streamed body included.
  std::optional<base::HttpClient> http_client{};
};

// Chat, ChatStream and Name ("xai") of the chat-provider contract. Failures
// carry "xai: " in front; vendor failures wrap the chat sentinels (400
// ErrInvalidRequest or ErrContextLength, 401/403 ErrAuthFailed, 429
// ErrRateLimited, others ErrProviderUnavailable). Fixed after New; any number
// of calls may run at once.
class Provider final : public chatcompletions::FamilyProvider {
 private:
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  explicit Provider(Config config);
};

// Chat also fails with "xai: extract provider options: %w" when the "xai"
// entry cannot be read as Options (before anything is sent).
//
// An empty api_key fails with "xai: APIKey is required: ..." wrapping
// chat::ErrInvalidRequest. Nothing is sent.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::xai
