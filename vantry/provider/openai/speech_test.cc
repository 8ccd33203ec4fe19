// Speech synthesis through the OpenAI adapter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/openai/openai.h"

namespace vantry::provider::openai {
namespace {

using base::testsupport::FakeHttpServer;

// Follows the defaults, the precedence of request over options, and the dropping of options of the
// wrong type into the exact body sent.
TEST(OpenAISpeech, BodyDefaultsAndOptions) {
  const struct {
    const char* name;
    speech::GenerateSpeechRequest req;
    // Members appear in the order the writer emits them, so reordering the writer breaks these
    // strings. The last case expects neither option: the number 3 is no text for instructions, and
    // the integer 2 is not taken as a speed.
    std::string want_body;
  } cases[] = {
      {"defaults", {.model = "tts-1", .text = "Hi"},
       R"({"model":"tts-1","input":"Hi","voice":"alloy","response_format":"mp3"})"},
      {"request speed wins over option",
       {.model = "tts-1", .text = "Hi", .voice = "nova", .speed = 1.5, .format = "wav",
        .provider_options = {{"openai", nlohmann::json{{"speed", 0.8}, {"instructions", "calm"}}}}},
       R"({"model":"tts-1","input":"Hi","voice":"nova","response_format":"wav","speed":1.5,"instructions":"calm"})"},
      {"option speed when the request has none",
       {.model = "tts-1", .text = "Hi", .provider_options = {{"openai", nlohmann::json{{"speed", 0.8}}}}},
       R"({"model":"tts-1","input":"Hi","voice":"alloy","response_format":"mp3","speed":0.8})"},
      {"instructions empty or a number, speed as integer",
       {.model = "tts-1", .text = "Hi",
        .provider_options = {{"openai", nlohmann::json{{"instructions", 3}, {"speed", 2}}}}},
       R"({"model":"tts-1","input":"Hi","voice":"alloy","response_format":"mp3"})"},
  };
  FakeHttpServer server;
  // The explicit length 6 matters: the sample holds a zero byte, and a string built from the bare
  // literal would stop before it. One registration serves all the cases.
  server.Reply("POST", "/v1/audio/speech",
               {.headers = {{"Content-Type", "audio/mpeg"}}, .body = std::string("ID3\x04\0\xff", 6)});
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<speech::GenerateSpeechResponse> r = p->GenerateSpeech(base::Context::Background(), c.req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server.Requests().back().body, c.want_body);
    // Zero and 0xff bytes must come through unchanged, as audio is not text.
    EXPECT_EQ(std::string(r->audio.begin(), r->audio.end()), std::string("ID3\x04\0\xff", 6));
    // The wav case expects "wav" although the server labels its reply audio/mpeg: the format
    // echoes the request.
    EXPECT_EQ(r->format, c.req.format.empty() ? "mp3" : c.req.format);
  }
  // The headers do not depend on the case, so the last request stands for all.
  base::testsupport::RecordedRequest req = server.Requests().back();
  EXPECT_EQ(req.Header("Accept"), "audio/*");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "Bearer k");
}

// Goes from requests refused locally, through error statuses, to the limit on the reply's size.
TEST(OpenAISpeech, Failures) {
  FakeHttpServer server;
  std::unique_ptr<Provider> p = *New({.api_key = "k", .base_url = server.url()});
  // Each row breaks one rule and satisfies the checks that run before it, so the message shows
  // which check fired.
  const struct {
    speech::GenerateSpeechRequest req;
    std::string want;
  } invalid[] = {
      {{.text = "t"}, "openai: model is required: speech: invalid request"},
      {{.model = "m"}, "openai: text is required: speech: invalid request"},
      {{.model = "m", .text = "t", .format = "MP3"}, R"(openai: invalid output format "MP3": speech: invalid request)"},
      {{.model = "m", .text = "t", .format = "ogg"}, R"(openai: invalid output format "ogg": speech: invalid request)"},
  };
  for (const auto& c : invalid) {
    base::Result<speech::GenerateSpeechResponse> r = p->GenerateSpeech(base::Context::Background(), c.req);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(base::Is(r.error(), speech::ErrInvalidRequest));
  }
  // No reply is registered yet, and none is needed: the refused requests never reach the server.
  EXPECT_TRUE(server.Requests().empty());

  // A 400 from the service is reported as provider unavailable, with the body's text in the
  // message, and not as the invalid request error that the local checks use.
  server.Reply("POST", "/v1/audio/speech", {.status = 400, .body = "bad voice"});
  base::Result<speech::GenerateSpeechResponse> r =
      p->GenerateSpeech(base::Context::Background(), {.model = "m", .text = "t"});
  EXPECT_EQ(r.error().message(), "openai: status 400: bad voice: speech: provider unavailable");
  EXPECT_TRUE(base::Is(r.error(), speech::ErrProviderUnavailable));
  // An empty body is enough here, since the status alone decides the sentinel.
  server.Reply("POST", "/v1/audio/speech", {.status = 429});
  r = p->GenerateSpeech(base::Context::Background(), {.model = "m", .text = "t"});
  EXPECT_TRUE(base::Is(r.error(), speech::ErrRateLimited));

  // The audio is read to a bound, so a server that never stops sending
  // cannot fill the memory; audio that fills the bound exactly is read.
  server.Reply("POST", "/v1/audio/speech", {.body = std::string(common::kMaxReplyBytes + 1, 'a')});
  r = p->GenerateSpeech(base::Context::Background(), {.model = "m", .text = "t"});
  EXPECT_EQ(r.error().message(), "openai: read audio response: reply exceeds its size limit of 67108864 bytes");
  // Exactly at the limit, to pin the comparison as inclusive.
  server.Reply("POST", "/v1/audio/speech", {.body = std::string(common::kMaxReplyBytes, 'a')});
  r = p->GenerateSpeech(base::Context::Background(), {.model = "m", .text = "t"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->audio.size(), common::kMaxReplyBytes);
}

}  // namespace
}  // namespace vantry::provider::openai
