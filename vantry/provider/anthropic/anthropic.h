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
#include "vantry/provider/common/adapter.h"

namespace vantry::provider::anthropic {

struct Config {
  std::string api_key{};  // required
  // The vendor's public API host when empty; trailing "/" removed.
  std::string base_url{};
  // A client with a 300-second time-out and no redirects when absent.
  std::optional<base::HttpClient> http_client{};
};

// Built only by New; holds only what New fixed, so it is safe to call from
// several tasks at once.
//
// Chat's errors: request building (ErrInvalidRequest), "anthropic: marshal
// request", "anthropic: http do" around a transport or context failure,
// "anthropic: status N: <body>" wrapping the status's sentinel, "anthropic:
// decode response". ChatStream's stream reads the reply's events as Next is
// called, bounded by its context; an "error" event ends it with an error
// wrapping ErrProviderUnavailable (ErrRateLimited for rate_limit_error).
class Provider final : public common::ChatAdapter {
 public:
  std::string Name() const override { return "anthropic"; }

 private:
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  explicit Provider(common::Connection connection) : ChatAdapter(std::move(connection)) {}

  base::Result<common::Outgoing> Prepare(const base::Context& ctx, const chat::Request& req,
                                         bool stream) const override;
  base::Result<chat::Response> ReadAnswer(base::HttpBodyStream& body, const chat::Request& req,
                                          std::vector<chat::Warning> warnings) const override;
  std::unique_ptr<chat::Stream> OpenStream(std::unique_ptr<base::HttpBodyStream> body, const chat::Request& req,
                                           std::vector<chat::Warning> warnings) const override;
};

// Fails with "anthropic: APIKey is required" (ErrInvalidRequest) without a key.
// No network access.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::anthropic
