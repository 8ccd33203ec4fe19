// The provider-neutral vocabulary of the model library: the records of a
// conversation and of one call to a chat model, the records of a streamed
// answer, and the two interfaces every vendor adapter implements (Provider) and
// every streamed answer offers (Stream). Records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vantry/chat/errors.h"
#include "vantry/chat/parts.h"
#include "vantry/chat/provider_options.h"
#include "vantry/chat/tools.h"
#include "vantry/chat/wire_cache.h"

namespace vantry::chat {

using Role = std::string;
inline constexpr char RoleSystem[] = "system";
inline constexpr char RoleUser[] = "user";
inline constexpr char RoleAssistant[] = "assistant";
inline constexpr char RoleTool[] = "tool";

struct Usage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// A non-fatal note from an adapter; type is "unsupported-content",
// "invalid-content" or "unsupported-option".
struct Warning {
  std::string message{};
  std::string type{};
  bool operator==(const Warning&) const = default;
};

// One turn of a conversation. `parts`, when present (also when empty), stands
// in for `content`.
struct Message {
  Role role{};
  std::string content{};
  std::optional<Parts> parts{};
  std::string name{};
  std::vector<ToolCall> tool_calls{};
  std::string tool_call_id{};
  ProviderOptions provider_options{};
  // Encoded forms adapters keep between calls; no part of the value.
  WireCache wire_cache{};

  // `parts` when present; else one TextPart holding `content` when that is
  // not empty; else absent.
  std::optional<Parts> GetParts() const;
  // `content` when `parts` is absent; else the text of `parts`.
  std::string Text() const;
};

// One call to a chat model. A zero max_tokens, temperature or top_p means not set.
struct Request {
  std::string model{};
  std::vector<Message> messages{};
  std::int64_t max_tokens = 0;
  float temperature = 0;
  float top_p = 0;
  std::vector<std::string> stop{};
  bool stream = false;
  std::vector<Tool> tools{};
  std::optional<ToolChoice> tool_choice{};
  std::map<std::string, std::string> metadata{};
  ProviderOptions provider_options{};
};

// A model's complete answer.
struct Response {
  std::string id{};
  std::string model{};
  Role role{};
  std::string content{};
  std::optional<Parts> parts{};
  std::vector<ToolCall> tool_calls{};
  std::string finish_reason{};  // in the adapter's words
  Usage usage{};
  std::vector<Warning> warnings{};
  ProviderOptions provider_metadata{};
};

// One increment of a streamed answer.
struct Chunk {
  std::string delta{};
  std::string reasoning_delta{};
  Role role{};
  std::vector<ToolCallDelta> tool_call_deltas{};
  std::string finish_reason{};
  std::optional<Usage> usage{};  // present only where the vendor reports it
  std::vector<Warning> warnings{};
  ProviderOptions provider_metadata{};
  bool done = false;
};

// JSON forms, keys in the order of the fields; see each field for what is
// left out when empty. Writing never throws: text from outside is written
// with invalid UTF-8 replaced, and the first failure stays in the Writer.
void ToJSON(base::json::Writer& w, const Usage& u);
base::Error FromJSON(const base::json::Value& v, Usage& u);
void ToJSON(base::json::Writer& w, const Warning& x);
base::Error FromJSON(const base::json::Value& v, Warning& x);
void ToJSON(base::json::Writer& w, const Message& m);
base::Error FromJSON(const base::json::Value& v, Message& m);
void ToJSON(base::json::Writer& w, const Request& r);
base::Error FromJSON(const base::json::Value& v, Request& r);
void ToJSON(base::json::Writer& w, const Response& r);
base::Error FromJSON(const base::json::Value& v, Response& r);
void ToJSON(base::json::Writer& w, const Chunk& c);
base::Error FromJSON(const base::json::Value& v, Chunk& c);

// A streamed answer. Belongs to the one task that reads it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Releases the connection. The reader calls it exactly once: at the end,
  // after a failure of Next, or when it stops early.
  virtual base::Error Close() = 0;
  // The next chunk; ErrEOF (or an error wrapping it) at the end; any other
  // error is a failure. A cancelled or expired context ends a read with an error.
  virtual base::Result<Chunk> Next(const base::Context& ctx) = 0;
};

// A chat model behind a vendor API. Fixed after construction and safe to call
// from several tasks at once; keeps no conversation state between calls.
class Provider {
 public:
  virtual ~Provider() = default;
  // Failures the vendor reports wrap the sentinel that fits; transport and
  // context failures wrap their cause.
  virtual base::Result<Response> Chat(const base::Context& ctx, const Request& req) = 0;
  // The caller owns the stream and must Close it.
  virtual base::Result<std::unique_ptr<Stream>> ChatStream(const base::Context& ctx,
                                                          const Request& req) = 0;
  // The adapter's name, also the key of its provider options and metadata.
  virtual std::string Name() const = 0;
};

}  // namespace vantry::chat
