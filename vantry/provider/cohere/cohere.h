// The adapter for Cohere's version 1 Chat API: the conversation as one current
// message with a chat history, tools as parameter definitions and tool outputs
// as tool results, replies and line-by-line event streams back into chat records.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "vantry/chat/types.h"

namespace vantry::provider::cohere {

struct Config {
  std::string api_key{};  // required
  // The vendor's public API root with "/v1" when empty; trailing "/" removed.
  std::string base_url{};
  // A client with a 300-second time-out and no redirects when absent.
  std::optional<base::HttpClient> http_client{};
};

// Holds only what New fixed; safe to call from several tasks at once.
class Provider final : public chat::Provider {
 public:
  Provider(std::string api_key, std::string base_url, base::HttpClient client);

  // Errors: ErrInvalidRequest for an empty model, no messages or no user
  // message; "cohere: http do" around an encoding, transport or context
  // failure; "cohere: status N: <body>" wrapping the status's sentinel;
  // "cohere: decode response".
  base::Result<chat::Response> Chat(const base::Context& ctx, const chat::Request& req) override;
  // The stream reads one event line per Next, bounded by `ctx`, which must
  // stay valid to copy.
  base::Result<std::unique_ptr<chat::Stream>> ChatStream(const base::Context& ctx,
                                                        const chat::Request& req) override;
  std::string Name() const override { return "cohere"; }

 private:
  base::Result<std::unique_ptr<base::HttpBodyStream>> Send(const base::Context& ctx,
                                                          const chat::Request& req, bool stream);
  std::string api_key_;
  std::string base_url_;
  base::HttpClient client_;
};

// Fails with "cohere: APIKey is required" (ErrInvalidRequest) without a key.
// No network access.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::cohere
