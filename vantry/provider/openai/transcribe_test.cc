// Transcription through the OpenAI adapter; the form is read back by an
// independent multipart parser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/common/multipart_testutil.h"
#include "vantry/provider/common/testutil.h"
#include "vantry/provider/openai/openai.h"

namespace vantry::provider::openai {
namespace {

using base::testsupport::FakeHttpServer;

std::vector<std::pair<std::string, std::string>> Fields(const testutil::ParsedForm& form) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const testutil::FormPart& p : form.parts) out.emplace_back(p.name, p.filename.empty() ? p.data : "<file>");
  return out;
}

// Checks the decoded reply and the headers through the server, then the form through a separate
// build.
TEST(OpenAITranscribe, FormAndReply) {
  FakeHttpServer server;
  server.Reply("POST", "/v1/audio/transcriptions",
               {.body = testutil::Fixture("vantry/provider/openai/testdata/transcription_reply.json")});
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url()});
  // The length is explicit because the header contains zero bytes: 4 for RIFF, 4 for the size, 4
  // for WAVE, 4 for "fmt " and 4 for the chunk size make 20.
  std::string wav("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0", 20);
  // The quotes in the prompt test that field values are not escaped, and the 7 in include is an
  // entry that is not a string.
  transcribe::TranscribeRequest request{
      .model = "whisper-1",
      .audio = base::json::Bytes(wav.begin(), wav.end()),
      .language = "en",
      .prompt = "beach \"quoted\"",
      .temperature = 0.2f,
      .provider_options = {{"openai", nlohmann::json{{"include", {"logprobs", 7}},
                                                     {"timestamp_granularities", {"word"}}}}}};
  base::Result<transcribe::TranscribeResponse> r = p->Transcribe(base::Context::Background(), request);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text, "The beach was a popular spot on a hot summer day.");
  // Taken from the reply, which spells the language out; the request's "en" is not echoed back.
  EXPECT_EQ(r->language, "english");
  EXPECT_DOUBLE_EQ(r->duration, 8.470000267028809);
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_DOUBLE_EQ(r->segments[0].end, 3.319999933242798);
  EXPECT_EQ(r->segments[0].tokens.size(), 14u);
  EXPECT_DOUBLE_EQ(r->segments[0].no_speech_prob, 0.00985979475080967);
  EXPECT_TRUE(r->warnings.empty());
  base::testsupport::RecordedRequest req = server.Requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer k");
  // Unlike the speech call, this one sets no Accept header.
  EXPECT_EQ(req.Header("Accept"), "");
  // Only the prefix can be compared, because the boundary changes with each build.
  EXPECT_TRUE(req.Header("Content-Type").starts_with("multipart/form-data; boundary=")) << req.Header("Content-Type");

  // The content type and the body must come from the same build, since the type names the boundary
  // that separates the parts of that body.
  chatcompletions::TranscriptionForm built = buildTranscriptionForm(request);
  EXPECT_NE(built.content_type, buildTranscriptionForm(request).content_type) << "the boundary is random";
  base::Result<testutil::ParsedForm> form = testutil::ParseMultipart(built.content_type, built.body);
  ASSERT_TRUE(form.ok()) << form.error().message();
  EXPECT_TRUE(form->defects.empty());
  // The temperature is written with six decimals, so 0.2 becomes "0.200000". Of the two include
  // entries only the string is sent, and the granularity stays "segment" although the options name
  // "word".
  EXPECT_EQ(Fields(*form), (std::vector<std::pair<std::string, std::string>>{
                               {"model", "whisper-1"},
                               {"language", "en"},
                               {"prompt", "beach \"quoted\""},
                               {"temperature", "0.200000"},
                               {"response_format", "verbose_json"},
                               {"timestamp_granularities[]", "segment"},
                               {"include[]", "logprobs"},
                               {"file", "<file>"},
                           }));
  // The file is the last part, after all the plain fields.
  const testutil::FormPart& file = form->parts.back();
  EXPECT_EQ(file.disposition, "form-data");
  // The request carries no file name, so the extension has to come from the audio's first bytes:
  // RIFF with WAVE gives wav here, and ID3 gives mp3 in the next test.
  EXPECT_EQ(file.filename, "audio.wav");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_EQ(file.data, wav);
}

// The audio is 11 bytes, one short of the 12 that a RIFF and WAVE header takes, so type detection
// must cope with short input and still see the ID3 mark. No server is needed, as only the form is
// built.
TEST(OpenAITranscribe, ShortAudioAndPlainOptions) {
  chatcompletions::TranscriptionForm built =
      buildTranscriptionForm({.model = "m",
                              .audio = {'I', 'D', '3', 1, 2, 3, 4, 5, 6, 7, 8},
                              .provider_options = {{"openai", nlohmann::json{{"response_format", "json"}}}}});
  base::Result<testutil::ParsedForm> form = testutil::ParseMultipart(built.content_type, built.body);
  ASSERT_TRUE(form.ok()) << form.error().message();
  // Language, prompt and temperature are unset and produce no parts at all, not empty ones. The
  // response_format option replaces the default "verbose_json".
  EXPECT_EQ(Fields(*form), (std::vector<std::pair<std::string, std::string>>{
                               {"model", "m"},
                               {"response_format", "json"},
                               {"timestamp_granularities[]", "segment"},
                               {"file", "<file>"},
                           }));
  EXPECT_EQ(form->parts.back().filename, "audio.mp3");
  // Options under another vendor's name, or not an object, are not read.
  built = buildTranscriptionForm({.model = "m", .audio = {1}, .provider_options = {{"openai", nlohmann::json("x")}}});
  form = testutil::ParseMultipart(built.content_type, built.body);
  ASSERT_TRUE(form.ok()) << form.error().message();
  // With the optional fields left out, part 0 is the model and part 1 the response format, here
  // back at its default.
  EXPECT_EQ(form->parts.at(1).data, "verbose_json");
}

// The local checks run first and leave the server untouched; the statuses and the unreadable reply
// follow.
TEST(OpenAITranscribe, Failures) {
  FakeHttpServer server;
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url()});
  // Audio is present, so the missing model is the only fault; the next call turns that round.
  base::Result<transcribe::TranscribeResponse> r = p->Transcribe(base::Context::Background(), {.audio = {1}});
  EXPECT_EQ(r.error().message(), "openai: model is required: transcribe: invalid request");
  r = p->Transcribe(base::Context::Background(), {.model = "m"});
  EXPECT_EQ(r.error().message(), "openai: audio data is required: transcribe: invalid request");
  EXPECT_TRUE(base::Is(r.error(), transcribe::ErrInvalidRequest));
  EXPECT_TRUE(server.Requests().empty());

  server.Reply("POST", "/v1/audio/transcriptions", {.status = 400, .body = "bad file"});
  r = p->Transcribe(base::Context::Background(), {.model = "m", .audio = {1}});
  EXPECT_EQ(r.error().message(), "openai: status 400: bad file: transcribe: provider unavailable");
  // A 403 is an authentication failure, while the 400 above counts as provider unavailable.
  server.Reply("POST", "/v1/audio/transcriptions", {.status = 403});
  r = p->Transcribe(base::Context::Background(), {.model = "m", .audio = {1}});
  EXPECT_TRUE(base::Is(r.error(), transcribe::ErrAuthFailed));
  // A plain-text reply (response_format "text") cannot be decoded.
  server.Reply("POST", "/v1/audio/transcriptions", {.body = "hello there"});
  r = p->Transcribe(base::Context::Background(), {.model = "m", .audio = {1}});
  // Only the start is compared, since the rest is the decoder's own wording.
  EXPECT_TRUE(r.error().message().starts_with("openai: decode transcription response: ")) << r.error().message();
}

}  // namespace
}  // namespace vantry::provider::openai
