// Embeddings: turning texts into vectors of numbers. The provider-neutral
// records, the four sentinels of the capability and the interface that every
// embedding adapter fulfils. Records are plain values owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vantry/chat/provider_options.h"

namespace vantry::embed {

inline constexpr base::Sentinel ErrInvalidRequest{"embed: invalid request"};
inline constexpr base::Sentinel ErrProviderUnavailable{"embed: provider unavailable"};
inline constexpr base::Sentinel ErrRateLimited{"embed: rate limited"};
inline constexpr base::Sentinel ErrAuthFailed{"embed: authentication failed"};

struct Request {
  std::string model{};
  std::vector<std::string> inputs{};  // one vector each
  // Keyed by adapter name; only the "openai" entry is read, by the OpenAI adapter.
  chat::ProviderOptions provider_options{};
};

struct Embedding {
  // The position of the input this vector belongs to, as the adapter sets it.
  std::int64_t index = 0;
  std::vector<float> vector{};
};

struct Usage {
  std::int64_t prompt_tokens = 0;
  std::int64_t total_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct Response {
  std::string model{};  // the model that answered, or the requested one
  std::vector<Embedding> embeddings{};
  Usage usage{};
};

// JSON forms: "model", "inputs", "provider_options" (left out when empty);
// "model" (left out when empty), "embeddings", "usage"; "index", "vector";
// "prompt_tokens", "total_tokens".
void ToJSON(base::json::Writer& w, const Request& r);
void ToJSON(base::json::Writer& w, const Response& r);
void ToJSON(base::json::Writer& w, const Embedding& e);
void ToJSON(base::json::Writer& w, const Usage& u);
base::Error FromJSON(const base::json::Value& v, Request& r);
base::Error FromJSON(const base::json::Value& v, Response& r);
base::Error FromJSON(const base::json::Value& v, Embedding& e);
base::Error FromJSON(const base::json::Value& v, Usage& u);

// An embedding adapter. Implementations are fixed after construction and
// serve any number of calls at once.
class Provider {
 public:
  virtual ~Provider() = default;
  // One call to the vendor for all inputs. On failure the Response is absent;
  // vendor failures wrap this package's sentinels (the Cohere and Mistral
  // adapters: the chat sentinels). An ended context fails the call with an
  // error that wraps the context's own.
  virtual base::Result<Response> Embed(const base::Context& ctx, const Request& req) = 0;
  // The adapter's name, also its key in provider options: "azure", "cohere",
  // "gemini", "mistral", "ollama" or "openai".
  virtual std::string Name() const = 0;
};

}  // namespace vantry::embed
