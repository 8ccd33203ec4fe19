// The parts of the OpenAI adapter that its tests reach: the two wire APIs
// behind one interface, the choice between them, and the helpers they share.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "vantry/chat/types.h"
#include "vantry/provider/chatcompletions/support.h"

namespace vantry::provider::openai {

// The provider options of an assistant message under "openai" (responses API):
// the output items of an earlier reply, each the exact JSON text the vendor
// sent. Also what that API puts into provider metadata under "openai".
struct openaiMessageOptions {
  std::vector<base::json::RawMessage> response_output{};  // "response_output", omitted when empty
};
void ToJSON(base::json::Writer& w, const openaiMessageOptions& o);
base::Error FromJSON(const base::json::Value& v, openaiMessageOptions& o);

struct BuiltBody {
  chatcompletions::Object body;
  std::vector<chat::Warning> warnings;
};

// One stream event read by a wire API.
struct ParsedEvent {
  chat::Chunk chunk;
  bool ok = false;        // false: the event yields nothing
  base::Error terminal;  // the vendor reported a failure: Next gives it and the stream ends
};

// What one stream remembers between its events: the call id of each tool
// call by the id of its output item (responses API), since the events of a
// call's arguments name only the item.
struct StreamState {
  std::map<std::string, std::string, std::less<>> call_ids;
};

class wireAPI {
 public:
  virtual ~wireAPI() = default;
  virtual base::Result<BuiltBody> buildBody(const chat::Request& req, bool stream) const = 0;
  virtual base::Result<chat::Response> decodeResponse(base::HttpBodyStream& body,
                                                      std::vector<chat::Warning> warnings) const = 0;
  // A failure is a decoding error of this one event; the stream goes on. A
  // failure the vendor reports has `api_key` redacted from its text.
  virtual base::Result<ParsedEvent> parseStreamEvent(std::string data, std::string_view api_key,
                                                     StreamState& state) const = 0;
  virtual std::string_view path() const = 0;
};

const wireAPI& chatCompletionsAPI();
const wireAPI& responsesAPI();

std::string normaliseBaseURL(std::string base);
const wireAPI& selectWireAPI(const chat::Request& req);
bool modelDefaultsToReasoning(std::string_view model);
// The "openai" Options of a request; an unreadable entry gives empty Options.
Options requestOptions(const chat::Request& req);
// A URL or data URL for an image; failures "ImagePart Data requires
// MediaType" / "ImagePart has neither URL nor Data".
base::Result<std::string> imagePartToURL(const chat::ImagePart& part);
std::string sanitiseResponsesSchema(const std::string& schema);

// What both wire APIs share in building a body.

chat::Warning makeWarning(std::string message, std::string_view type);

// How a wire API takes the parts of one message, as GetParts gives them. A
// text, and the reasoning of any role but the assistant, goes to `text` when
// it is not empty; an image with a usable URL or data goes to `image`. The
// rest is left out with a warning: a file part, an image without a usable URL
// or data ("openai: %v", "invalid-content"), the assistant's reasoning
// (`assistant_reasoning`) and, when `assistant_image` is set, the assistant's
// images (that text), all three "unsupported-content". Warnings keep the order
// of the parts.
struct PartRules {
  std::function<void(const std::string& text)> text;
  std::function<void(std::string url)> image;
  std::string_view assistant_reasoning;
  std::string_view assistant_image{};
};
void convertParts(const chat::Message& m, const PartRules& rules, std::vector<chat::Warning>& warnings);

// A reply's Response before its content: role "assistant", the reply's id,
// model and usage, and the warnings of the body that asked for it.
chat::Response startResponse(std::string id, std::string model, std::vector<chat::Warning> warnings,
                             chat::Usage usage);

// The failure of a "tool" message at `index` without a ToolCallID.
base::Error missingToolCallID(std::size_t index);
// The id sent for an assistant's tool call at place `j`: its own, or "call_%d".
std::string toolCallID(const chat::ToolCall& call, std::size_t j);

// Sets "tool_choice": nothing for none; "auto", "none" and "required" as they
// are; "tool" as the object `named` makes of its Name. A "tool" without Name
// and any other type fail, wrapping chat::ErrInvalidRequest.
base::Error applyToolChoice(chatcompletions::Object& body, const std::optional<chat::ToolChoice>& choice,
                            chatcompletions::Object (*named)(const std::string& name));

// The POST of `body` as JSON to `url` with the bearer key (sent also when
// empty). Failures: "openai: marshal <what> request: %w" and
// "openai: build <what> request: %w".
template <typename T>
base::Result<base::HttpRequest> newJSONPost(std::string_view what, std::string url, const T& body,
                                            const std::string& api_key) {
  base::Result<std::string> encoded = base::json::Marshal(body);
  if (!encoded.ok()) return base::Errorf("openai: marshal {} request: {}", what, base::W{encoded.error()});
  return chatcompletions::NewPost(fmt::format("openai: build {} request", what), std::move(url),
                                  std::move(*encoded), {{"Authorization", "Bearer " + api_key}});
}

}  // namespace vantry::provider::openai
