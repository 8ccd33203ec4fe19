// The chat-completions family (Groq, Mistral, Perplexity, DeepSeek, xAI and
// Azure OpenAI): one wire format, one request builder, one reply decoder and
// one event-stream reader, parameterised by a small Traits record per vendor.
// Each vendor package holds its own texts, URLs and hooks and calls in here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "vantry/chat/types.h"
#include "vantry/provider/chatcompletions/support.h"

namespace vantry::provider::chatcompletions {

// What becomes of a ReasoningPart on the way out.
enum class ReasoningInput {
  // On "assistant" messages dropped with Traits::reasoning_warning; on every
  // other role joined into "content" like text.
  kJoinOrWarn,
  // On "assistant" messages sent back in "reasoning_content"; dropped silently
  // on every other role.
  kReplay,
};

// One vendor's differences from the family's rules. Instances are constants
// with static lifetime (the texts are borrowed for as long as calls run).
struct Traits {
  // The package name: the head of every error and warning text, "<name>: ...".
  std::string_view name;
  // Appended to the base URL by FamilyProvider.
  std::string_view chat_path = "/chat/completions";
  // Warnings (type "unsupported-content") for dropped parts, full texts.
  std::string_view image_warning;
  std::string_view file_warning;
  std::string_view reasoning_warning;  // kJoinOrWarn only
  ReasoningInput reasoning_input = ReasoningInput::kJoinOrWarn;
  // Replies and stream deltas carry "reasoning_content", read as a leading
  // ReasoningPart and as ReasoningDelta.
  bool reasoning_output = false;
  // "parallel_tool_calls": true whenever tools are sent.
  bool parallel_tool_calls = false;
  // "stream_options": {"include_usage": true} in a streaming body.
  bool stream_options = true;
  // Adds the vendor's own members once every family check has passed; its
  // error is returned unchanged. Optional.
  base::Error (*extend_body)(const chat::Request& req, Object& body) = nullptr;
  // Reads the vendor's own data from a successful reply, after id, model,
  // warnings and usage are set and before the choices are read; its error
  // becomes "<name>: decode response: %w". Optional.
  base::Error (*decode_reply_extra)(const base::json::Value& reply, chat::Response& out) = nullptr;
};

// Where one call goes: the client, the full URL and the authentication header
// carrying `api_key`, which every error text has redacted.
struct Endpoint {
  const base::HttpClient* client;
  std::string url;
  base::HttpHeader auth;
  std::string api_key;
};

struct Body {
  Object object;
  std::vector<chat::Warning> warnings;
};

// Validates the request and converts it into the body (buildBody). Errors wrap
// ErrInvalidRequest, except those of Traits::extend_body.
base::Result<Body> BuildBody(const Traits& traits, const chat::Request& req, bool stream);

// Encodes the body and prepares the POST (newHTTPRequest): "<name>: marshal
// request: %w" when the body cannot be encoded, "<name>: build request: %w".
base::Result<base::HttpRequest> NewRequest(const Traits& traits, const Endpoint& endpoint,
                                           const Object& body);

// One non-streaming call. Thread-safe; `endpoint.client` must outlive the call.
base::Result<chat::Response> Chat(const base::Context& ctx, const Traits& traits,
                                  const Endpoint& endpoint, const chat::Request& req);

// One streaming call; the caller owns the stream and must Close it. The stream
// keeps the HTTP body open until Close and is bounded by `ctx`.
base::Result<std::unique_ptr<chat::Stream>> ChatStream(const base::Context& ctx, const Traits& traits,
                                                       const Endpoint& endpoint,
                                                       const chat::Request& req);

// The chat Provider of a family vendor that authenticates with
// "Authorization: Bearer <key>" and posts to the base URL followed by
// Traits::chat_path. Fixed after construction; any number of calls may run at
// once. Each vendor derives its own Provider from it.
class FamilyProvider : public chat::Provider {
 public:
  base::Result<chat::Response> Chat(const base::Context& ctx, const chat::Request& req) override;
  base::Result<std::unique_ptr<chat::Stream>> ChatStream(const base::Context& ctx,
                                                        const chat::Request& req) override;
  std::string Name() const override { return std::string(traits_.name); }

  const std::string& base_url() const { return base_url_; }

 protected:
  FamilyProvider(const Traits& traits, std::string api_key, std::string base_url,
                 base::HttpClient client)
      : traits_(traits),
        api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        client_(std::move(client)) {}

  // Where a request to `path` under the base URL goes.
  Endpoint EndpointFor(std::string_view path) const;

  const std::string& api_key() const { return api_key_; }
  const base::HttpClient& client() const { return client_; }

 private:
  const Traits& traits_;
  std::string api_key_;
  std::string base_url_;  // without trailing "/"
  base::HttpClient client_;
};

}  // namespace vantry::provider::chatcompletions
