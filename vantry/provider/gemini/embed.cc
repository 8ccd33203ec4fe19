#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/chatcompletions/support.h"
#include "vantry/provider/gemini/gemini.h"
#include "vantry/provider/gemini/gemini_internal.h"

namespace vantry::provider::gemini {
namespace {

struct embedWirePart {
  const std::string& text;
};
struct embedWireContent {
  std::vector<embedWirePart> parts;
};
struct embedWireSubRequest {
  std::string model;
  embedWireContent content;
};
struct embedWireRequest {
  std::vector<embedWireSubRequest> requests;
};

void ToJSON(base::json::Writer& w, const embedWirePart& p) {
  w.BeginObject();
  w.Member("text", p.text);
  w.EndObject();
}
void ToJSON(base::json::Writer& w, const embedWireContent& c) {
  w.BeginObject();
  w.Member("parts", c.parts);
  w.EndObject();
}
void ToJSON(base::json::Writer& w, const embedWireSubRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("content", r.content);
  w.EndObject();
}
void ToJSON(base::json::Writer& w, const embedWireRequest& r) {
  w.BeginObject();
  w.Member("requests", r.requests);
  w.EndObject();
}

struct embedWireValues {
  std::vector<float> values;
};
struct embedWireResponse {
  std::vector<embedWireValues> embeddings;
};
base::Error FromJSON(const base::json::Value& v, embedWireValues& e) {
  return base::json::DecodeObject(v, "embedWireValues", {{"values", e.values}});
}
base::Error FromJSON(const base::json::Value& v, embedWireResponse& r) {
  return base::json::DecodeObject(v, "embedWireResponse", {{"embeddings", r.embeddings}});
}

// The same error with the key values of its text scrubbed; identity kept.
base::Error Scrubbed(const base::Error& err) {
  return base::Error::Wrapping(internal::ScrubKey(err.message()), {err});
}

base::Error classifyEmbedHTTP(int status, std::string_view body) {
  std::string snippet = internal::ScrubKey(chat::SanitizeErrorBody(body));
  std::string lower = snippet;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const base::Sentinel* sentinel = &embed::ErrProviderUnavailable;
  if (status == 401 || status == 403 || (status == 400 && lower.find("api key") != std::string::npos)) {
    sentinel = &embed::ErrAuthFailed;
  } else if (status == 429) {
    sentinel = &embed::ErrRateLimited;
  }
  return base::Errorf("gemini: status {}: {}: {}", status, snippet, base::W{base::Error(*sentinel)});
}

}  // namespace

base::Result<embed::Response> Provider::Embed(const base::Context& ctx, const embed::Request& req) {
  if (base::TrimSpace(req.model).empty()) {
    return base::Errorf("gemini: model is required: {}", base::W{embed::ErrInvalidRequest});
  }
  if (req.inputs.empty()) {
    return base::Errorf("gemini: at least one input is required: {}", base::W{embed::ErrInvalidRequest});
  }
  embedWireRequest body;
  for (const std::string& input : req.inputs) {
    body.requests.push_back({.model = "models/" + req.model, .content = {.parts = {{input}}}});
  }
  base::Result<std::string> encoded = base::json::Marshal(body);
  if (!encoded.ok()) return base::Errorf("gemini: marshal request: {}", base::W{encoded.error()});
  base::HttpRequest http{.method = "POST",
                         .url = internal::BuildURL(base_url_, req.model, "batchEmbedContents")};
  if (base::Error err = base::CheckRequest(http)) {
    return Scrubbed(base::Errorf("gemini: build request: {}", base::W{err}));
  }
  http.headers = {{"x-goog-api-key", api_key_},
                  {"Content-Type", "application/json"},
                  {"Accept", "application/json"}};
  http.body = std::move(*encoded);
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply = chatcompletions::SendWith(
      ctx, client_, http,
      {.transport =
           [](base::Error err) {
             return Scrubbed(base::Errorf(
                 "gemini: do request: {}",
                 base::W{base::Join({Scrubbed(err), base::Error(embed::ErrProviderUnavailable)})}));
           },
       .status = &classifyEmbedHTTP,
       .api_key = api_key_});
  if (!reply.ok()) return reply.error();
  embedWireResponse wire;
  if (base::Error err = chatcompletions::DecodeReply(**reply, "gemini", "decode response", wire,
                                                     chatcompletions::ReplyKind::kEmbeddings)) {
    return err;
  }
  if (wire.embeddings.size() != req.inputs.size()) {
    return base::Errorf("gemini: embedding count mismatch: got {} want {}: {}", wire.embeddings.size(),
                        req.inputs.size(), base::W{embed::ErrProviderUnavailable});
  }
  embed::Response out{.model = req.model};
  for (std::size_t i = 0; i < wire.embeddings.size(); ++i) {
    out.embeddings.push_back({.index = static_cast<std::int64_t>(i), .vector = std::move(wire.embeddings[i].values)});
  }
  return out;
}

}  // namespace vantry::provider::gemini
