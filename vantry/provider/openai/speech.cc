/*
 * Turns a speech request into a single JSON post and returns the complete audio in memory. A
 * missing model, missing text or unlisted format is refused before anything is sent. Defaults and
 * provider options are then merged into the wire body, the request's own speed taking precedence.
 * Transport and status failures return early as errors, and status failures carry the speech
 * sentinels that callers test for.
 */
#include <nlohmann/json.hpp>

#include <array>
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "vantry/provider/common/options.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/send.h"
#include "vantry/provider/openai/openai.h"
#include "vantry/provider/openai/openai_internal.h"

namespace vantry::provider::openai {
namespace {

// Matched exactly and with case, so "MP3" is refused although "mp3" is valid.
constexpr std::array<std::string_view, 6> validSpeechFormats = {"mp3", "opus", "aac", "flac", "wav", "pcm"};

struct wireSpeechRequest {
  std::string model;
  std::string input;
  std::string voice;
  std::string response_format;
  // Zero means not set and keeps the member out of the body.
  double speed = 0;
  std::string instructions;
};

// Members are written in this fixed order, which the tests compare byte for byte. The last two are
// left out when zero or empty.
void ToJSON(base::json::Writer& w, const wireSpeechRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("input", r.input);
  w.Member("voice", r.voice);
  w.Member("response_format", r.response_format);
  w.MemberOmitEmpty("speed", r.speed);
  w.MemberOmitEmpty("instructions", r.instructions);
  w.EndObject();
}

// Given by position, so the order has to follow the fields of CapabilitySentinels.
constexpr common::CapabilitySentinels kSpeechSentinels{&speech::ErrInvalidRequest, &speech::ErrProviderUnavailable,
                                                       &speech::ErrRateLimited, &speech::ErrAuthFailed};

}  // namespace

base::Result<speech::GenerateSpeechResponse> Provider::GenerateSpeech(const base::Context& ctx,
                                                                      const speech::GenerateSpeechRequest& req) {
  if (req.model.empty()) {
    return base::Errorf("openai: model is required: {}", base::W{speech::ErrInvalidRequest});
  }
  if (req.text.empty()) {
    return base::Errorf("openai: text is required: {}", base::W{speech::ErrInvalidRequest});
  }
  // The resolved format is both sent and returned, so the caller's label comes from the request
  // and not from the reply's headers.
  std::string format = req.format.empty() ? "mp3" : req.format;
  if (std::find(validSpeechFormats.begin(), validSpeechFormats.end(), format) == validSpeechFormats.end()) {
    return base::Errorf("openai: invalid output format {}: {}", base::Quote(format),
                        base::W{speech::ErrInvalidRequest});
  }
  wireSpeechRequest body{.model = req.model,
                         .input = req.text,
                         .voice = req.voice.empty() ? "alloy" : req.voice,
                         .response_format = format,
                         .speed = req.speed};
  const nlohmann::json* options = common::UntypedOptions(req.provider_options, "openai");
  body.instructions = common::OptionText(options, "instructions");
  // The option fills in only for a request without a speed: 1.5 in the request beats 0.8 in the
  // options, while 0 gives way to 0.8. An option of zero counts as absent.
  if (std::optional<double> speed = common::OptionFloat(options, "speed");
      speed && *speed != 0 && body.speed == 0) {
    body.speed = *speed;
  }

  base::Result<base::HttpRequest> http_req = newJSONPost("speech", base_url() + "/audio/speech", body, api_key());
  if (!http_req.ok()) return http_req.error();
  common::SetHeader(http_req->headers, "Accept", "audio/*");
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      common::Send(ctx, client(), *http_req,
                   {.transport = common::WrapAs("openai: http do"),
                    .status = common::CapabilityClassifier("openai", kSpeechSentinels, false),
                    .api_key = api_key()});
  if (!reply.ok()) return reply.error();
  // Bounded like every other reply: minutes of the largest format fit many
  // times over, and a server that never stops sending cannot fill the memory.
  base::Result<std::string> audio = common::ReadBounded(**reply, "openai", "read audio response", common::kMaxReplyBytes);
  if (!audio.ok()) return audio.error();
  // The wire body took its own copy of the format, so the string can be moved out here.
  return speech::GenerateSpeechResponse{.audio = base::json::Bytes(audio->begin(), audio->end()),
                                        .format = std::move(format)};
}

}  // namespace vantry::provider::openai
