// Adapter for the OpenAI API and every server that speaks it. One Provider
// serves the chat-provider contract over two wire APIs of the vendor, chat
// completions ("/chat/completions") and responses ("/responses"), picking one
// per request: responses only for requests that offer tools and ask for
// reasoning (an "openai" reasoning_effort other than "none", or a model that
// reasons by default).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "vantry/chat/types.h"

namespace vantry::provider::openai {

// The provider-options entry "openai" of a chat request. An entry that cannot
// be read as Options counts as empty.
struct Options {
  std::string reasoning_effort{};   // "reasoning_effort", left out when empty
  std::string reasoning_summary{};  // "reasoning_summary", left out when empty
};
void ToJSON(base::json::Writer& w, const Options& o);
base::Error FromJSON(const base::json::Value& v, Options& o);

struct Config {
  std::string api_key{};   // the bearer key; may be empty except for the public API
  std::string base_url{};  // blank: the public API; a base without a path gets "/v1"
  // Used as it is; none: a client whose overall time-out of 300 s covers the
  // whole exchange, a streamed body included.
  std::optional<base::HttpClient> http_client{};
};

// Chat, ChatStream and Name ("openai"). Failures carry "openai: " in front;
// vendor failures wrap the chat sentinels (400 ErrInvalidRequest or
// ErrContextLength, 401/403 ErrAuthFailed, 429 ErrRateLimited, others
// ErrProviderUnavailable). Fixed after New; any number of calls may run at once.
class Provider final : public chat::Provider {
 public:
  base::Result<chat::Response> Chat(const base::Context& ctx, const chat::Request& req) override;
  base::Result<std::unique_ptr<chat::Stream>> ChatStream(const base::Context& ctx,
                                                        const chat::Request& req) override;
  std::string Name() const override;

  // The normalised API root, never ending in "/".
  const std::string& base_url() const { return base_url_; }

 private:
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  Provider(std::string api_key, std::string base_url, base::HttpClient client)
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(std::move(client)) {}

  std::string api_key_;  // as given, not trimmed
  std::string base_url_;
  base::HttpClient client_;
};

// Fails only for an empty api_key with the public API as base:
// "openai: APIKey is required for api.openai.com: ..." wrapping
// chat::ErrInvalidRequest. Nothing is sent.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::openai
