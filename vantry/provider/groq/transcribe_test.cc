// Groq's transcription: the twin of OpenAI's with its own granularities
// option, no "include[]", and "groq: " texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/common/multipart_testutil.h"
#include "vantry/provider/groq/groq.h"

namespace vantry::provider::groq {
namespace {

using base::testsupport::FakeHttpServer;

TEST(GroqTranscribe, GranularitiesFromOptions) {
  const struct {
    const char* name;
    nlohmann::json options;
    std::vector<std::string> want;
  } cases[] = {
      {"two texts in order", {{"timestamp_granularities", {"word", "segment"}}, {"include", {"logprobs"}}},
       {"word", "segment"}},
      {"empty list", {{"timestamp_granularities", nlohmann::json::array()}}, {"segment"}},
      {"not a list", {{"timestamp_granularities", "word"}}, {"segment"}},
      {"no text in the list", {{"timestamp_granularities", {1, true}}}, {"segment"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatcompletions::TranscriptionForm built = buildTranscriptionForm(
        {.model = "whisper-large-v3", .audio = {'O', 'g', 'g', 'S', 0, 0, 0, 0, 0, 0, 0, 0},
         .provider_options = {{"groq", c.options}, {"openai", nlohmann::json{{"include", {"x"}}}}}});
    base::Result<testutil::ParsedForm> form = testutil::ParseMultipart(built.content_type, built.body);
    ASSERT_TRUE(form.ok()) << form.error().message();
    std::vector<std::string> names, granularities;
    for (const testutil::FormPart& part : form->parts) {
      names.push_back(part.name);
      if (part.name == "timestamp_granularities[]") granularities.push_back(part.data);
    }
    EXPECT_EQ(granularities, c.want);
    EXPECT_EQ(std::count(names.begin(), names.end(), "include[]"), 0);
    EXPECT_EQ(names.front(), "model");
    EXPECT_EQ(names.back(), "file");
    EXPECT_EQ(form->parts.back().filename, "audio.ogg");
  }
}

TEST(GroqTranscribe, Reply) {
  FakeHttpServer server;
  server.Reply("POST", "/openai/v1/audio/transcriptions",
               {.body = R"({"text":"hola","language":"es","duration":1.5,"task":"transcribe","x_groq":{"id":"req_1"}})"});
  std::unique_ptr<Provider> p = *New({.api_key = "gk", .base_url = server.url() + "/openai/v1/"});
  base::Result<transcribe::TranscribeResponse> r =
      p->Transcribe(base::Context::Background(), {.model = "whisper-large-v3", .audio = {1, 2}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text, "hola");
  EXPECT_EQ(r->language, "es");
  EXPECT_EQ(r->duration, 1.5);
  base::testsupport::RecordedRequest req = server.Requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer gk");
  EXPECT_TRUE(req.Header("Content-Type").starts_with("multipart/form-data; boundary="));
}

TEST(GroqTranscribe, Failures) {
  FakeHttpServer server;
  std::unique_ptr<Provider> p = *New({.api_key = "gk", .base_url = server.url()});
  base::Result<transcribe::TranscribeResponse> r = p->Transcribe(base::Context::Background(), {.model = "m"});
  EXPECT_EQ(r.error().message(), "groq: audio data is required: transcribe: invalid request");
  server.Reply("POST", "/audio/transcriptions", {.status = 429, .body = "later"});
  r = p->Transcribe(base::Context::Background(), {.model = "m", .audio = {1}});
  EXPECT_EQ(r.error().message(), "groq: status 429: later: transcribe: rate limited");
  EXPECT_TRUE(base::Is(r.error(), transcribe::ErrRateLimited));
}

}  // namespace
}  // namespace vantry::provider::groq
