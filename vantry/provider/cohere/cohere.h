// The adapter for Cohere's version 1 API: chat (the conversation as one current
// message with a chat history, tools as parameter definitions and tool outputs
// as tool results, replies and line-by-line event streams back into chat
// records), embeddings and reranking, on one Provider.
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
#include "vantry/rerank/types.h"

namespace vantry::provider::cohere {

struct Config {
  std::string api_key{};  // required
  // The vendor's public API root with "/v1" when empty; trailing "/" removed.
  std::string base_url{};
  // A client with a 300-second time-out and no redirects when absent.
  std::optional<base::HttpClient> http_client{};
};

// Built only by New; holds only what New fixed, so it is safe to call from
// several tasks at once. All three calls report with the chat sentinels: a
// status outside 200 to 299 is "cohere: status N: <cleaned body>" wrapping
// ErrAuthFailed (401, 403), ErrRateLimited (429), ErrContextLength (400
// mentioning "context length"), ErrInvalidRequest (other 400) or
// ErrProviderUnavailable (any other status).
class Provider final : public common::ChatAdapter, public embed::Provider {
 public:
  // Chat's errors: ErrInvalidRequest for an empty model, no messages or no
  // user message; "cohere: http do" around an encoding, transport or context
  // failure; "cohere: status N: <body>" wrapping the status's sentinel;
  // "cohere: decode response". ChatStream's stream reads one event line per
  // Next, bounded by its context.
  std::string Name() const override { return "cohere"; }

  // POST "/embed" with {"texts", "model", "input_type": "search_document"}.
  // The i-th vector of the reply becomes entry i; the model is the request's;
  // both token counts are the billed input tokens (0 when the reply has none).
  // Errors: "cohere: embed model is required" / "at least one input is
  // required" (ErrInvalidRequest, nothing sent), "cohere: marshal embed
  // request", "cohere: build embed request", "cohere: embed http do" around a
  // transport or context failure, the status error above, "cohere: decode
  // embed response".
  base::Result<embed::Response> Embed(const base::Context& ctx, const embed::Request& req) override;

  // POST "/rerank" with {"query", "documents", "model", "top_n" (left out when
  // 0)}. The ranking keeps the reply's order; each item's document is the
  // request's document at its index, or empty for an index out of range.
  // Errors: "cohere: rerank model is required" / "query is required" / "at
  // least one document is required" (ErrInvalidRequest, nothing sent),
  // "cohere: marshal rerank request", "cohere: build rerank request",
  // "cohere: rerank http do", the status error above, "cohere: decode rerank
  // response".
  base::Result<rerank::Response> Rerank(const base::Context& ctx, const rerank::Request& req);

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

// Fails with "cohere: APIKey is required" (ErrInvalidRequest) without a key.
// No network access.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::cohere
