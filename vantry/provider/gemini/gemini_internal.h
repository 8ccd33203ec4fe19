// Pieces of the Gemini adapter that its tests (and the package's other
// capabilities) use directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vantry/chat/types.h"

namespace vantry::provider::gemini::internal {

// base + "/v1beta/models/" + the escaped model + ":" + action, with "?alt=sse"
// for "streamGenerateContent".
std::string BuildURL(std::string_view base_url, std::string_view model, std::string_view action);

struct Body {
  std::string json;
  std::vector<chat::Warning> warnings;
};

// The encoded request body. Errors wrap ErrInvalidRequest, or are the JSON
// writer's (tool parameters that are not JSON, a temperature that is not a
// number).
base::Result<Body> BuildBody(const chat::Request& req);

// Every "key=<value>" (the value up to a line break, blank, double quote or
// "&") replaced by "key=REDACTED".
std::string ScrubKey(std::string_view text);

// Provider metadata of an answer under "gemini": the thought signatures of
// its function calls, by tool-call id.
struct geminiMetadata {
  std::map<std::string, std::string> thought_signatures{};
};
void ToJSON(base::json::Writer& w, const geminiMetadata& m);
base::Error FromJSON(const base::json::Value& v, geminiMetadata& m);

}  // namespace vantry::provider::gemini::internal
