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
#include "vantry/provider/chatcompletions/engine.h"
#include "vantry/provider/common/send.h"

namespace vantry::provider::openai {

// The provider options of an assistant message under "openai" (responses API):
// the output items of an earlier reply, each the exact JSON text the vendor
// sent. Also what that API puts into provider metadata under "openai".
struct openaiMessageOptions {
  std::vector<base::json::RawMessage> response_output{};  // "response_output", omitted when empty
};
void ToJSON(base::json::Writer& w, const openaiMessageOptions& o);
base::Error FromJSON(const base::json::Value& v, openaiMessageOptions& o);

// One of the two wire APIs: the body of a request, the reading of its reply
// and of the events of its stream.
class wireAPI {
 public:
  virtual ~wireAPI() = default;
  virtual base::Result<chatcompletions::Body> buildBody(const chat::Request& req, bool stream) const = 0;
  virtual base::Result<chat::Response> decodeResponse(base::HttpBodyStream& body,
                                                      std::vector<chat::Warning> warnings) const = 0;
  // The reader of one stream's events; a failure the vendor reports has
  // `api_key` redacted from its text.
  virtual std::unique_ptr<chatcompletions::EventDecoder> newEventDecoder(std::string api_key) const = 0;
  virtual chatcompletions::StreamRules streamRules() const = 0;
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

// The POST of `body` as JSON to `url` with the bearer key (sent also when
// empty). Failures: "openai: marshal <what> request: %w" and
// "openai: build <what> request: %w".
template <typename T>
base::Result<base::HttpRequest> newJSONPost(std::string_view what, std::string url, const T& body,
                                            const std::string& api_key) {
  const std::string marshal = fmt::format("openai: marshal {} request", what);
  const std::string build = fmt::format("openai: build {} request", what);
  return common::NewJSONPost(std::move(url), body, common::JSONHeaders({{"Authorization", "Bearer " + api_key}}),
                             {.marshal = marshal, .build = build});
}

}  // namespace vantry::provider::openai
