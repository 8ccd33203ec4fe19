#include "vantry/provider/chatcompletions/transcription.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "vantry/provider/common/options.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/send.h"
#include "vantry/util/media.h"

namespace vantry::provider::chatcompletions {
namespace {

struct wireWord {
  std::string word;
  double start = 0;
  double end = 0;
};

base::Error FromJSON(const base::json::Value& v, wireWord& w) {
  return base::json::DecodeObject(v, "wireWord", {{"word", w.word}, {"start", w.start}, {"end", w.end}});
}

struct wireTranscriptionResponse {
  std::string text;
  std::string language;
  double duration = 0;
  std::vector<transcribe::TranscriptionSegment> segments;
  std::vector<wireWord> words;
};

base::Error FromJSON(const base::json::Value& v, wireTranscriptionResponse& r) {
  return base::json::DecodeObject(v, "wireTranscriptionResponse",
                                  {{"text", r.text},
                                   {"language", r.language},
                                   {"duration", r.duration},
                                   {"segments", r.segments},
                                   {"words", r.words}});
}

constexpr common::CapabilitySentinels kTranscribeSentinels{&transcribe::ErrInvalidRequest,
                                                   &transcribe::ErrProviderUnavailable,
                                                   &transcribe::ErrRateLimited, &transcribe::ErrAuthFailed};

}  // namespace

TranscriptionForm BuildTranscriptionForm(const TranscriptionDialect& dialect,
                                         const transcribe::TranscribeRequest& req) {
  const nlohmann::json* options = common::UntypedOptions(req.provider_options, dialect.name);
  base::MultipartWriter w;
  w.WriteField("model", req.model);
  if (!req.language.empty()) w.WriteField("language", req.language);
  if (!req.prompt.empty()) w.WriteField("prompt", req.prompt);
  if (req.temperature != 0) w.WriteField("temperature", fmt::format("{:f}", static_cast<double>(req.temperature)));
  std::string response_format = common::OptionText(options, "response_format");
  w.WriteField("response_format", response_format.empty() ? "verbose_json" : response_format);
  std::vector<std::string> granularities;
  if (dialect.granularities_from_options) granularities = common::OptionTexts(options, "timestamp_granularities");
  if (granularities.empty()) granularities.push_back("segment");
  for (const std::string& g : granularities) w.WriteField("timestamp_granularities[]", g);
  if (!dialect.granularities_from_options) {
    for (const std::string& inc : common::OptionTexts(options, "include")) w.WriteField("include[]", inc);
  }
  std::string_view audio(reinterpret_cast<const char*>(req.audio.data()), req.audio.size());
  std::string format = util::DetectAudioFormat(audio);
  w.WriteFile("file", "audio." + (format.empty() ? std::string("mp3") : format), audio);
  TranscriptionForm form;
  form.content_type = w.FormDataContentType();
  form.body = w.Finish();
  return form;
}

base::Result<transcribe::TranscribeResponse> Transcribe(const base::Context& ctx,
                                                        const TranscriptionDialect& dialect,
                                                        const base::HttpClient& client,
                                                        const std::string& base_url,
                                                        const std::string& api_key,
                                                        const transcribe::TranscribeRequest& req) {
  const std::string_view name = dialect.name;
  if (req.model.empty()) {
    return base::Errorf("{}: model is required: {}", name, base::W{transcribe::ErrInvalidRequest});
  }
  if (req.audio.empty()) {
    return base::Errorf("{}: audio data is required: {}", name, base::W{transcribe::ErrInvalidRequest});
  }
  TranscriptionForm form = BuildTranscriptionForm(dialect, req);
  base::HttpRequest http_req{.method = "POST", .url = base_url + "/audio/transcriptions"};
  if (base::Error err = base::CheckRequest(http_req)) {
    return base::Errorf("{}: build transcription request: {}", name, base::W{err});
  }
  http_req.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", std::move(form.content_type)}};
  http_req.body = std::move(form.body);
  const std::string transport = fmt::format("{}: http do", name);
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      common::Send(ctx, client, http_req,
                   {.transport = common::WrapAs(transport),
                    .status = common::CapabilityClassifier(name, kTranscribeSentinels, false),
                    .api_key = api_key});
  if (!reply.ok()) return reply.error();
  wireTranscriptionResponse wire;
  if (base::Error err = common::DecodeReply(**reply, name, "decode transcription response", wire,
                                            common::ReplyKind::kTranscription)) {
    return err;
  }
  return transcribe::TranscribeResponse{.text = std::move(wire.text),
                                        .segments = std::move(wire.segments),
                                        .language = std::move(wire.language),
                                        .duration = wire.duration};
}

}  // namespace vantry::provider::chatcompletions
