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
#include "vantry/provider/common/adapter.h"

namespace vantry::provider::gemini {

struct Config {
  std::string api_key{};  // required; sent in the "x-goog-api-key" header
  // The vendor's public API host when empty; trailing "/" removed.
  std::string base_url{};
  // A client with a 300-second time-out and no redirects when absent.
  std::optional<base::HttpClient> http_client{};
};

// Built only by New; holds only what New fixed, so it is safe to call from
// several tasks at once. No error
// text shows the key: the key itself and "key=<value>" in any quoted text read
// "REDACTED" and "key=REDACTED".
//
// A reply's function-call parts may carry a thought signature; it comes back
// in the answer's provider metadata under "gemini" (by tool-call id) and is
// written back on the matching function call of an assistant message whose
// provider options carry it.
class Provider final : public common::ChatAdapter, public embed::Provider {
 public:
  // Chat's errors: ErrInvalidRequest for an empty model, no messages or a
  // refused setting ("gemini: marshal request: ..."); "gemini: do request"
  // around a transport or context failure, also wrapping
  // ErrProviderUnavailable; "gemini: status N: <body>" wrapping the status's
  // sentinel; "gemini: decode response". ChatStream's stream reads the reply's
  // events as Next is called, bounded by its context; an event carrying an
  // "error" object ends it with an error wrapping ErrProviderUnavailable.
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
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  explicit Provider(common::Connection connection) : ChatAdapter(std::move(connection)) {}

  base::Result<common::Outgoing> Prepare(const base::Context& ctx, const chat::Request& req,
                                         bool stream) const override;
  base::Result<chat::Response> ReadAnswer(base::HttpBodyStream& body, const chat::Request& req,
                                          std::vector<chat::Warning> warnings) const override;
  std::unique_ptr<chat::Stream> OpenStream(std::unique_ptr<base::HttpBodyStream> body, const chat::Request& req,
                                           std::vector<chat::Warning> warnings) const override;
};

// Fails with "gemini: APIKey is required" (ErrAuthFailed) without a key. No
// network access.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::gemini
