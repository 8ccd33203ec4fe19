// The adapter for the Gemini API's generateContent and streamGenerateContent
// methods: conversations as "contents" of user and model turns, tool calls as
// function calls and responses, replies and event streams back into chat records.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "vantry/chat/types.h"
#include "vantry/embed/types.h"

namespace vantry::provider::gemini {

struct Config {
  std::string api_key{};  // required; sent in the "x-goog-api-key" header
  // The vendor's public API host when empty; trailing "/" removed.
  std::string base_url{};
  // A client with a 300-second time-out and no redirects when absent.
  std::optional<base::HttpClient> http_client{};
};

// Holds only what New fixed; safe to call from several tasks at once. No error
// text shows the key: the key itself and "key=<value>" in any quoted text read
// "REDACTED" and "key=REDACTED".
//
// A reply's function-call parts may carry a thought signature; it comes back
// in the answer's provider metadata under "gemini" (by tool-call id) and is
// written back on the matching function call of an assistant message whose
// provider options carry it.
class Provider final : public chat::Provider, public embed::Provider {
 public:
  Provider(std::string api_key, std::string base_url, base::HttpClient client);

  // Errors: ErrInvalidRequest for an empty model, no messages or a refused
  // setting ("gemini: marshal request: ..."); "gemini: do request" around a
  // transport or context failure, also wrapping ErrProviderUnavailable;
  // "gemini: status N: <body>" wrapping the status's sentinel; "gemini:
  // decode response".
  base::Result<chat::Response> Chat(const base::Context& ctx, const chat::Request& req) override;
  // The stream reads the reply's events as Next is called, bounded by `ctx`
  // (which must stay valid to copy). An event carrying an "error" object ends
  // it with an error wrapping ErrProviderUnavailable.
  base::Result<std::unique_ptr<chat::Stream>> ChatStream(const base::Context& ctx,
                                                        const chat::Request& req) override;
  std::string Name() const override { return "gemini"; }

  // POST ":batchEmbedContents" of the model (key in "x-goog-api-key"), one
  // vector per input, in input order. Errors: "gemini: model is required"
  // (blank model) / "at least one input is required" (embed::ErrInvalidRequest,
  // nothing sent); "gemini: do request" around the transport failure joined
  // with embed::ErrProviderUnavailable; "gemini: status N: <body>" (401/403,
  // or 400 mentioning an API key: ErrAuthFailed; 429 ErrRateLimited; others
  // ErrProviderUnavailable); "gemini: decode response"; a vector count other
  // than the input count (ErrProviderUnavailable). No text shows the key.
  base::Result<embed::Response> Embed(const base::Context& ctx, const embed::Request& req) override;

 private:
  base::Result<std::unique_ptr<base::HttpBodyStream>> Send(const base::Context& ctx,
                                                          const chat::Request& req, bool stream,
                                                          std::vector<chat::Warning>& warnings);
  std::string api_key_;
  std::string base_url_;
  base::HttpClient client_;
};

// Fails with "gemini: APIKey is required" (ErrAuthFailed) without a key. No
// network access.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::gemini
