// The chat-completions wire API of the OpenAI adapter: the family's format
// (chatcompletions/engine.h) with OpenAI's traits. Images go as content
// blocks, replies may carry content blocks and either reasoning field, usage
// counts cached tokens, and a stream hands usage out on its chunks.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vantry/provider/chatcompletions/engine.h"
#include "vantry/provider/openai/openai.h"
#include "vantry/provider/openai/openai_internal.h"

namespace vantry::provider::openai {
namespace {

namespace cc = chatcompletions;

// "reasoning_effort" of the "openai" Options, as given ("none" included).
base::Error AddReasoningEffort(const chat::Request& req, common::Object& body) {
  // requestOptions turns an entry it cannot read into empty Options, so a request with a malformed
  // entry goes out without the field instead of failing here.
  Options options = requestOptions(req);
  if (!options.reasoning_effort.empty()) body.Set("reasoning_effort", options.reasoning_effort);
  return {};
}

// kTraits stores the address of this table, so it has to outlive every use of the traits; a
// namespace-scope constant does.
constexpr cc::RecordNames kNames{
    .response = "openai.chatCompletionsResponse",
    .choice = "openai.chatCompletionsChoice",
    .message = "openai.chatCompletionsMessage",
    .tool_call = "openai.chatCompletionsToolCall",
    .function_call = "openai.chatCompletionsFunctionCall",
    .usage = "openai.chatCompletionsUsage",
    .usage_details = "openai.chatCompletionsPromptTokensDetails",
    .stream_chunk = "openai.chatCompletionsStreamChunk",
    .stream_choice = "openai.chatCompletionsStreamChoice",
    .delta = "openai.chatCompletionsDelta",
    .delta_tool_call = "openai.chatCompletionsDeltaToolCall",
};

// One table drives the body, the reply and the stream alike, so a changed trait can alter several
// of these at once. The function pointers are the adapter's own hooks: imagePartToURL renders an
// image, AddReasoningEffort adds to the finished body.
constexpr cc::Traits kTraits{
    .name = "openai",
    .file_warning = "openai: FilePart not supported by current models",
    .reasoning_warning = "openai: ReasoningPart on assistant input dropped; OpenAI has no reasoning replay mechanism",
    .reasoning_output = cc::ReasoningOutput::kReasoningContentOrReasoning,
    .content_form = cc::ContentForm::kBlocks,
    .image_url = &imagePartToURL,
    .cached_tokens = true,
    .stream_usage = cc::StreamUsage::kPerEvent,
    .names = &kNames,
    .reply_failure = "decode chat completions response",
    .chunk_failure = "decode chat completions stream chunk",
    .extend_body = &AddReasoningEffort,
};

// Holds no state of its own: each method hands kTraits to the shared engine, which is why one
// const instance can serve concurrent calls.
class ChatCompletionsAPI final : public wireAPI {
 public:
  // Used twice by newHTTPRequest, as the suffix of the base URL and as the request's name in error
  // texts, as in "openai: build /chat/completions request: ...".
  std::string_view path() const override { return "/chat/completions"; }

  base::Result<cc::Body> buildBody(const chat::Request& req, bool stream) const override {
    return cc::BuildBody(kTraits, req, stream);
  }

  base::Result<chat::Response> decodeResponse(base::HttpBodyStream& body,
                                              std::vector<chat::Warning> warnings) const override {
    return cc::ReadResponse(kTraits, body, std::move(warnings));
  }

  // The key is taken by value and moved on, so the decoder does not depend on the caller's string
  // while the stream is being read.
  std::unique_ptr<cc::EventDecoder> newEventDecoder(std::string api_key) const override {
    return cc::NewEventDecoder(kTraits, std::move(api_key));
  }

  cc::StreamRules streamRules() const override { return cc::Rules(kTraits); }
};

}  // namespace

// The local static is built on first use, once even when threads race for it, and the reference
// stays valid until program exit, so callers may keep it.
const wireAPI& chatCompletionsAPI() {
  static const ChatCompletionsAPI api;
  return api;
}

}  // namespace vantry::provider::openai
