/*
 * Turns a list of texts into one POST to "/embeddings" and the reply into vectors. Embed rejects
 * an empty model or input list before sending, fills a wireEmbedRequest from the request and its
 * untyped options, and lets newJSONPost serialise it through ToJSON. A failure in building,
 * sending or decoding returns at once; otherwise the decoded reply is moved into the shared
 * conversion.
 */
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vantry/provider/chatcompletions/embeddings.h"
#include "vantry/provider/common/options.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/send.h"
#include "vantry/provider/openai/openai.h"
#include "vantry/provider/openai/openai_internal.h"

namespace vantry::provider::openai {
namespace {

struct wireEmbedRequest {
  std::string model;
  std::vector<std::string> input;
  std::string encoding_format;
  std::int64_t dimensions = 0;
  std::string user;
};

// The order of these calls is the order of the members in the body, which the tests compare as
// text. Zero dimensions and an empty user mean "not set" and leave no member behind.
void ToJSON(base::json::Writer& w, const wireEmbedRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("input", r.input);
  w.MemberOmitEmpty("encoding_format", r.encoding_format);
  w.MemberOmitEmpty("dimensions", r.dimensions);
  w.MemberOmitEmpty("user", r.user);
  w.EndObject();
}

}  // namespace

base::Result<embed::Response> Provider::Embed(const base::Context& ctx, const embed::Request& req) {
  if (req.model.empty()) {
    return base::Errorf("openai: model is required: {}", base::W{embed::ErrInvalidRequest});
  }
  if (req.inputs.empty()) {
    return base::Errorf("openai: at least one input is required: {}", base::W{embed::ErrInvalidRequest});
  }
  wireEmbedRequest body{.model = req.model, .input = req.inputs, .encoding_format = "float"};
  const nlohmann::json* options = common::UntypedOptions(req.provider_options, "openai");
  // Truncation comes after the test for a positive value: 256.9 is sent as 256, while 0.5 passes
  // the test, becomes 0 and is then omitted by ToJSON. A huge value such as 1e300 saturates at the
  // largest int64.
  if (std::optional<double> dims = common::OptionFloat(options, "dimensions"); dims && *dims > 0) {
    body.dimensions = common::TruncateToInt64(*dims);
  }
  body.user = common::OptionText(options, "user");

  base::Result<base::HttpRequest> http_req = newJSONPost("embed", base_url() + "/embeddings", body, api_key());
  if (!http_req.ok()) return http_req.error();
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      common::Send(ctx, client(), *http_req,
                   {.transport = common::WrapAs("openai: http do"),
                    .status = common::CapabilityClassifier("openai", chatcompletions::kEmbedSentinels, false),
                    .api_key = api_key()});
  if (!reply.ok()) return reply.error();
  chatcompletions::wireEmbedResponse wire;
  if (base::Error err = common::DecodeReply(**reply, "openai", "decode embed response", wire,
                                                  common::ReplyKind::kEmbeddings)) {
    return err;
  }
  // Vectors stay in the order the vendor sent them, so a caller pairs a vector with its input
  // through the index, not through its position.
  return chatcompletions::EmbedResponse(std::move(wire), chatcompletions::EmbedPlacement::kReplyOrder);
}

}  // namespace vantry::provider::openai
