// The adapter for Anthropic's Messages API: turns chat requests into Messages
// calls (system prompt with a cache marker, thinking and effort settings, tool
// use) and the replies and event streams back into chat records.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "vantry/chat/types.h"

namespace vantry::provider::anthropic {

struct Config {
  std::string api_key{};  // required
  // The vendor's public API host when empty; trailing "/" removed.
  std::string base_url{};
  // A client with a 300-second time-out and no redirects when absent.
  std::optional<base::HttpClient> http_client{};
};

// Holds only what New fixed; safe to call from several tasks at once.
class Provider final : public chat::Provider {
 public:
  Provider(std::string api_key, std::string base_url, base::HttpClient client);

  // Errors: request building (ErrInvalidRequest), "anthropic: marshal
  // request", "anthropic: http do" around a transport or context failure,
  // "anthropic: status N: <body>" wrapping the status's sentinel, "anthropic:
  // decode response".
  base::Result<chat::Response> Chat(const base::Context& ctx, const chat::Request& req) override;
  // The stream reads the reply's events as Next is called; it is bounded by
  // `ctx`, which must stay valid to copy. An "error" event ends it with an
  // error wrapping ErrProviderUnavailable (ErrRateLimited for rate_limit_error).
  base::Result<std::unique_ptr<chat::Stream>> ChatStream(const base::Context& ctx,
                                                        const chat::Request& req) override;
  std::string Name() const override { return "anthropic"; }

 private:
  base::Result<std::unique_ptr<base::HttpBodyStream>> Send(const base::Context& ctx,
                                                          const chat::Request& req, bool stream,
                                                          std::vector<chat::Warning>& warnings);
  std::string api_key_;
  std::string base_url_;
  base::HttpClient client_;
};

// Fails with "anthropic: APIKey is required" (ErrInvalidRequest) without a key.
// No network access.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::anthropic
