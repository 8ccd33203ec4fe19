// The adapter for an Ollama server's chat endpoint "/api/chat": typed request
// and reply records, images as base64 beside the text, reasoning in
// "thinking", whole tool calls without ids, and replies streamed as JSON lines.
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

namespace vantry::provider::ollama {

struct Config {
  // A server on the local machine over plain HTTP, port 11434, when empty;
  // trailing "/" removed.
  std::string base_url{};
  // A client with a 300-second time-out and no redirects when absent.
  std::optional<base::HttpClient> http_client{};
};

// Built only by New; holds only what New fixed, so it is safe to call from
// several tasks at once. Sends no key and no authorisation header.
//
// Chat's errors: "ollama: model is required" (ErrInvalidRequest), "ollama:
// marshal request" (tool-call arguments or tool parameters that are not
// JSON), "ollama: http call" around a transport or context failure, "ollama:
// http N: <body>" wrapping the status's sentinel, "ollama: decode response".
// ChatStream's stream reads one JSON line per Next (lines of up to 1 MiB),
// bounded by its context.
class Provider final : public common::ChatAdapter, public embed::Provider {
 public:
  std::string Name() const override { return "ollama"; }

  // POST "/api/embed". Errors: "ollama: model is required" / "at least one
  // input is required" (embed::ErrInvalidRequest, nothing sent); "ollama: http
  // call"; "ollama: http N: <body>" (401/403 ErrAuthFailed, 429
  // ErrRateLimited, others ErrProviderUnavailable); "ollama: decode
  // response"; a vector count other than the input count
  // (ErrProviderUnavailable).
  base::Result<embed::Response> Embed(const base::Context& ctx, const embed::Request& req) override;

 private:
  friend std::unique_ptr<Provider> New(Config config);
  explicit Provider(common::Connection connection) : ChatAdapter(std::move(connection)) {}

  base::Result<common::Outgoing> Prepare(const base::Context& ctx, const chat::Request& req,
                                         bool stream) const override;
  base::Result<chat::Response> ReadAnswer(base::HttpBodyStream& body, const chat::Request& req,
                                          std::vector<chat::Warning> warnings) const override;
  std::unique_ptr<chat::Stream> OpenStream(std::unique_ptr<base::HttpBodyStream> body, const chat::Request& req,
                                           std::vector<chat::Warning> warnings) const override;
};

// Never fails and does no network access.
std::unique_ptr<Provider> New(Config config);

}  // namespace vantry::provider::ollama
