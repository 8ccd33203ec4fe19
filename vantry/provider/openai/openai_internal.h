// The parts of the OpenAI adapter that its tests reach: the two wire APIs
// behind one interface, the choice between them, and the helpers they share.
#pragma once

#include <memory>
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

class wireAPI {
 public:
  virtual ~wireAPI() = default;
  virtual base::Result<BuiltBody> buildBody(const chat::Request& req, bool stream) const = 0;
  virtual base::Result<chat::Response> decodeResponse(base::HttpBodyStream& body,
                                                      std::vector<chat::Warning> warnings) const = 0;
  // A failure is a decoding error of this one event; the stream goes on.
  virtual base::Result<ParsedEvent> parseStreamEvent(std::string data) const = 0;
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

}  // namespace vantry::provider::openai
