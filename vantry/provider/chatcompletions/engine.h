// The chat-completions wire format: one set of wire records, one request
// builder, one reply decoder and one stream-event decoder, parameterised by a
// small Traits record per vendor. The family (Groq, Mistral, Perplexity,
// DeepSeek, xAI and Azure OpenAI) sends and reads it through FamilyProvider;
// the OpenAI adapter's chat-completions API uses the same pieces with its own
// traits and its own requests around them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "vantry/chat/types.h"
#include "vantry/provider/chatcompletions/stream.h"
#include "vantry/provider/common/adapter.h"
#include "vantry/provider/common/json_object.h"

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

// Where replies and stream deltas carry reasoning, read as a leading
// ReasoningPart and as ReasoningDelta.
enum class ReasoningOutput {
  kNone,
  kReasoningContent,             // "reasoning_content"
  kReasoningContentOrReasoning,  // "reasoning_content", else "reasoning"
};

// The form of a message's "content".
enum class ContentForm {
  // Always a text ("" when there is none); image parts are dropped with
  // Traits::image_warning. Replies carry a text.
  kText,
  // A text; a list of blocks once an image is sent, the joined text first
  // ({"type": "text"}) and then one {"type": "image_url"} block per image
  // whose URL Traits::image_url gives (a failure is the warning "<name>: %v",
  // "invalid-content"); null when there is nothing, except the empty text on
  // "tool" messages. Replies may carry a text or a list of blocks, whose
  // "text" blocks are joined.
  kBlocks,
};

// The Go type names that decoding errors show, one per wire record.
struct RecordNames {
  std::string_view response, choice, message, tool_call, function_call, usage, usage_details;
  std::string_view stream_chunk, stream_choice, delta, delta_tool_call;
};

inline constexpr RecordNames kWireRecordNames{
    .response = "wireResponse",
    .choice = "wireChoice",
    .message = "wireMessage",
    .tool_call = "wireToolCall",
    .function_call = "wireFunctionCall",
    .usage = "wireUsage",
    .usage_details = "wirePromptTokensDetails",
    .stream_chunk = "wireStreamChunk",
    .stream_choice = "wireStreamChoice",
    .delta = "wireDelta",
    .delta_tool_call = "wireDeltaToolCall",
};

// One vendor's differences from the family's rules. Instances are constants
// with static lifetime (the texts are borrowed for as long as calls run).
struct Traits {
  // The package name: the head of every error and warning text, "<name>: ...".
  std::string_view name;
  // Appended to the base URL by FamilyProvider.
  std::string_view chat_path = "/chat/completions";
  // Warnings (type "unsupported-content") for dropped parts, full texts.
  std::string_view image_warning;  // kText only
  std::string_view file_warning;
  std::string_view reasoning_warning;  // kJoinOrWarn only
  ReasoningInput reasoning_input = ReasoningInput::kJoinOrWarn;
  ReasoningOutput reasoning_output = ReasoningOutput::kNone;
  ContentForm content_form = ContentForm::kText;
  // kBlocks: the URL (or data URL) of an image part, or why it has none.
  base::Result<std::string> (*image_url)(const chat::ImagePart& part) = nullptr;
  // "parallel_tool_calls": true whenever tools are sent.
  bool parallel_tool_calls = false;
  // "parameters" on every tool: a tool without a schema sends
  // common::kEmptyToolParameters (else it leaves "parameters" out).
  bool tool_parameters_required = false;
  // "stream_options": {"include_usage": true} in a streaming body.
  bool stream_options = true;
  // Usage reads "prompt_tokens_details"."cached_tokens".
  bool cached_tokens = false;
  // How a stream hands out the usage it reads.
  StreamUsage stream_usage = StreamUsage::kFinalOnly;
  const RecordNames* names = &kWireRecordNames;
  // What failed, in "<name>: <what>: %w", when a reply or an event does not decode.
  std::string_view reply_failure = "decode response";
  std::string_view chunk_failure = "decode stream chunk";
  // Adds the vendor's own members once every family check has passed; its
  // error is returned unchanged. Optional.
  base::Error (*extend_body)(const chat::Request& req, common::Object& body) = nullptr;
  // Reads the vendor's own data from a successful reply, after id, model,
  // warnings and usage are set and before the choices are read; its error
  // becomes "<name>: <reply_failure>: %w". Optional.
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
  common::Object object;
  std::vector<chat::Warning> warnings;
  // About the encoded body's length (its messages and tools and some room for
  // the rest), so that it is written into one buffer.
  std::size_t size_hint = 0;
};

// Validates the request and converts it into the body (buildBody). Errors wrap
// ErrInvalidRequest, except those of Traits::extend_body.
base::Result<Body> BuildBody(const Traits& traits, const chat::Request& req, bool stream);

// Sets "tool_choice": nothing for none; "auto", "none" and "required" as they
// are; "tool" as the object `named` makes of its Name. A "tool" without Name
// ("<name>: tool_choice type=tool requires Name: %w") and any other type
// ("<name>: unknown tool_choice type %q: %w") wrap chat::ErrInvalidRequest.
base::Error SetToolChoice(std::string_view name, common::Object& body, const std::optional<chat::ToolChoice>& choice,
                          common::Object (*named)(const std::string& tool));

// "<name>: tool message at index %d missing ToolCallID: %w", wrapping
// chat::ErrInvalidRequest.
base::Error MissingToolCallID(std::string_view name, std::size_t index);
// The id sent for an assistant's tool call at place `j`: its own, or "call_%d".
std::string ToolCallID(const chat::ToolCall& call, std::size_t j);

// Encodes the body and prepares the POST (newHTTPRequest): "<name>: marshal
// request: %w" when the body cannot be encoded, "<name>: build request: %w".
// `size_hint` is reserved for the encoded body.
base::Result<base::HttpRequest> NewRequest(const Traits& traits, const Endpoint& endpoint,
                                           const common::Object& body, std::size_t size_hint = 0);

// Reads a successful reply into a Response carrying `warnings`; failures are
// "<name>: <reply_failure>: %w".
base::Result<chat::Response> ReadResponse(const Traits& traits, base::HttpBodyStream& body,
                                          std::vector<chat::Warning> warnings);

// The decoder of one stream's events: failures "<name>: <chunk_failure>: %w";
// an "error" object in place of choices ends the stream with "<name>: stream
// error: %s: %w" (chat::ErrProviderUnavailable, `api_key` redacted).
std::unique_ptr<EventDecoder> NewEventDecoder(const Traits& traits, std::string api_key);

// How a stream of the format runs: the final chunk is held back while events
// still come, and usage is handed out as the traits say.
StreamRules Rules(const Traits& traits);

// The chat Provider of a family vendor: by default it authenticates with
// "Authorization: Bearer <key>" and posts to the base URL followed by
// Traits::chat_path. Each vendor derives its own Provider from it, built only
// by its New. Fixed after construction; any number of calls may run at once.
class FamilyProvider : public common::ChatAdapter {
 public:
  std::string Name() const override { return std::string(traits_.name); }

 protected:
  FamilyProvider(const Traits& traits, common::Connection connection)
      : ChatAdapter(std::move(connection)),
        traits_(traits),
        marshal_failure_(fmt::format("{}: marshal request", traits.name)),
        build_failure_(fmt::format("{}: build request", traits.name)) {}

  // Where a request to `path` under the base URL goes, with the bearer key.
  Endpoint EndpointFor(std::string_view path) const;
  // Where the chat request goes: EndpointFor(Traits::chat_path) unless the
  // vendor says otherwise.
  virtual Endpoint ChatEndpoint() const { return EndpointFor(traits_.chat_path); }

 private:
  base::Result<common::Outgoing> Prepare(const base::Context& ctx, const chat::Request& req,
                                         bool stream) const override;
  base::Result<chat::Response> ReadAnswer(base::HttpBodyStream& body, const chat::Request& req,
                                          std::vector<chat::Warning> warnings) const override;
  std::unique_ptr<chat::Stream> OpenStream(std::unique_ptr<base::HttpBodyStream> body, const chat::Request& req,
                                           std::vector<chat::Warning> warnings) const override;

  const Traits& traits_;
  // NewRequest's failure heads, made once rather than for every call.
  const std::string marshal_failure_;
  const std::string build_failure_;
};

}  // namespace vantry::provider::chatcompletions
