// Adapter for Mistral's chat-completions API (a member of the chat-completions
// family) and its embeddings endpoint, on one Provider.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "vantry/embed/types.h"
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
class Provider final : public chatcompletions::FamilyProvider, public embed::Provider {
 public:
  std::string Name() const override { return FamilyProvider::Name(); }

  // POST "/embeddings" with {"input", "model"}. Each vector is placed at the
  // entry its "index" names; an element whose index is below 0 or not below
  // the number of elements is dropped. Failures wrap the chat sentinels:
  // "mistral: model is required: %w" / "mistral: at least one input is
  // required: %w" (ErrInvalidRequest, nothing sent), "mistral: marshal
  // request: %w", "mistral: build request: %w", "mistral: http do: %w",
  // "mistral: status %d: %s: %w" (as chat), "mistral: decode embed response: %w".
  base::Result<embed::Response> Embed(const base::Context& ctx, const embed::Request& req) override;

 private:
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  explicit Provider(common::Connection connection);
};

// An empty api_key fails with "mistral: APIKey is required: ..." wrapping
// chat::ErrInvalidRequest. Nothing is sent.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::mistral
