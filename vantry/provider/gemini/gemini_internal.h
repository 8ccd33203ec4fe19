// Pieces of the Gemini adapter that its tests (and the package's other
// capabilities) use directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vantry/chat/types.h"
#include "vantry/provider/common/send.h"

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

// Whether a tool's parameter schema is one Gemini's own `Schema` object holds:
// in every schema position (the root, "items", each entry of "anyOf", each
// value under "properties") only the members that object defines, each of the
// shape it gives them ("type" one text, not a list). A schema that is not
// goes under "parametersJsonSchema", the vendor's field for full JSON Schema,
// which the `Schema` object would refuse as an unknown field.
bool FitsGeminiSchema(const base::json::Value& schema);

// Every "key=<value>" (the value up to a line break, blank, double quote or
// "&") replaced by "key=REDACTED".
std::string ScrubKey(std::string_view text);

// The same error with the key values of its text scrubbed; identity kept.
base::Error Scrubbed(const base::Error& err);

// How the adapter's calls word their failures, with the sentinels of the
// capability (static lifetime): a transport failure is "gemini: do request:
// %w" around the client's error joined with provider_unavailable; a failed
// status is "gemini: status %d: %s: %w" with auth_failed for 401, 403 and a
// 400 that mentions an API key, rate_limited for 429, provider_unavailable
// for any other. No text shows the key.
common::SendFailures Failures(std::string_view api_key, const common::CapabilitySentinels& sentinels);

// Provider metadata of an answer under "gemini": the thought signatures of
// its function calls, by tool-call id.
struct geminiMetadata {
  std::map<std::string, std::string> thought_signatures{};
};
void ToJSON(base::json::Writer& w, const geminiMetadata& m);
base::Error FromJSON(const base::json::Value& v, geminiMetadata& m);

}  // namespace vantry::provider::gemini::internal
