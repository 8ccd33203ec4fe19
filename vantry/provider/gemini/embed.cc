#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/send.h"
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

constexpr common::CapabilitySentinels kEmbedSentinels{&embed::ErrInvalidRequest, &embed::ErrProviderUnavailable,
                                                      &embed::ErrRateLimited, &embed::ErrAuthFailed};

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
  base::Result<base::HttpRequest> http = common::NewJSONPost(
      internal::BuildURL(base_url(), req.model, "batchEmbedContents"), body,
      common::JSONHeaders({{"x-goog-api-key", api_key()}}),
      {.marshal = "gemini: marshal request", .build = "gemini: build request"});
  if (!http.ok()) return internal::Scrubbed(http.error());
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      common::Send(ctx, client(), *http, internal::Failures(api_key(), kEmbedSentinels));
  if (!reply.ok()) return reply.error();
  embedWireResponse wire;
  if (base::Error err = common::DecodeReply(**reply, "gemini", "decode response", wire,
                                                     common::ReplyKind::kEmbeddings)) {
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
