// xAI image generation: the body from the request and the typed options, the
// media type of returned images, and the status classification.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/xai/xai.h"

namespace vantry::provider::xai {
namespace {

using base::testsupport::FakeHttpServer;

constexpr char kReply[] =
    R"({"data":[{"url":"https://imgen.x.ai/1.jpg","b64_json":"/9j/4AAQ","revised_prompt":"a red fox"},)"
    R"({"url":"https://imgen.x.ai/2.jpg"},{}],"usage":{"cost_in_usd_ticks":700000000}})";

TEST(XAIImage, BodyOptionsAndMediaType) {
  const struct {
    const char* name;
    image::GenerateImageRequest req;
    std::string want_body;
    std::string want_media_type;
  } cases[] = {
      {"defaults", {.model = "grok-2-image", .prompt = "fox", .n = 0, .size = "512x512"},
       R"({"model":"grok-2-image","prompt":"fox","n":1,"response_format":"b64_json"})", "image/png"},
      {"request aspect ratio wins; every option sent",
       {.model = "m", .prompt = "p", .n = -2, .aspect_ratio = "16:9",
        .provider_options = {{"xai", nlohmann::json{{"aspect_ratio", "1:1"}, {"output_format", "jpg"},
                                                     {"quality", "high"}, {"sync_mode", true},
                                                     {"resolution", "2k"}, {"user", "u"}}}}},
       R"({"model":"m","prompt":"p","n":1,"aspect_ratio":"16:9","output_format":"jpg","quality":"high",)"
       R"("sync_mode":true,"resolution":"2k","user":"u","response_format":"b64_json"})",
       "image/jpeg"},
      {"option aspect ratio; sync_mode false left out; format compared exactly",
       {.model = "m", .prompt = "p", .n = 3,
        .provider_options = {{"xai", nlohmann::json{{"aspect_ratio", "1:1"}, {"sync_mode", false},
                                                     {"output_format", "JPEG"}}}}},
       R"({"model":"m","prompt":"p","n":3,"aspect_ratio":"1:1","output_format":"JPEG","response_format":"b64_json"})",
       "image/png"},
      {"typed options", {.model = "m", .prompt = "p",
                         .provider_options = {{"xai", chat::ProviderOption::Of(ImageOptions{.output_format = "webp"})}}},
       R"({"model":"m","prompt":"p","n":1,"output_format":"webp","response_format":"b64_json"})", "image/webp"},
  };
  FakeHttpServer server;
  server.Reply("POST", "/v1/images/generations", {.body = kReply});
  std::unique_ptr<Provider> p = *New({.api_key = "xk", .base_url = server.url()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<image::GenerateImageResponse> r = p->GenerateImage(base::Context::Background(), c.req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server.Requests().back().body, c.want_body);
    ASSERT_EQ(r->images.size(), 3u);
    EXPECT_EQ(r->images[0].url, "https://imgen.x.ai/1.jpg");
    EXPECT_EQ(r->images[0].base64, "/9j/4AAQ");
    EXPECT_EQ(r->images[0].media_type, c.want_media_type);
    EXPECT_EQ(r->images[1].url, "https://imgen.x.ai/2.jpg");
    EXPECT_EQ(r->images[1].media_type, "");
    EXPECT_EQ(*base::json::Marshal(r->images[2]), "{}");
  }
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer xk");
  EXPECT_EQ(outputFormatToMediaType("gif"), "image/gif");
  EXPECT_EQ(outputFormatToMediaType("jpeg"), "image/jpeg");
  EXPECT_EQ(outputFormatToMediaType(""), "image/png");
}

TEST(XAIImage, Failures) {
  FakeHttpServer server;
  std::unique_ptr<Provider> p = *New({.api_key = "xk", .base_url = server.url()});
  base::Result<image::GenerateImageResponse> r = p->GenerateImage(base::Context::Background(), {.prompt = "p"});
  EXPECT_EQ(r.error().message(), "xai: model is required: image: invalid request");
  r = p->GenerateImage(base::Context::Background(),
                       {.model = "m", .prompt = "p", .provider_options = {{"xai", nlohmann::json{{"output_format", 3}}}}});
  EXPECT_EQ(r.error().message(),
            "xai: parse provider options: image.ProviderOptionsFor[xai.ImageOptions]: unmarshal: json: cannot "
            "unmarshal number into Go struct field ImageOptions.output_format of type string");
  EXPECT_TRUE(server.Requests().empty());

  const struct {
    int status;
    const base::Sentinel& want;
  } cases[] = {{400, image::ErrProviderUnavailable}, {401, image::ErrAuthFailed}, {403, image::ErrAuthFailed},
               {429, image::ErrRateLimited}, {500, image::ErrProviderUnavailable}};
  for (const auto& c : cases) {
    server.Reply("POST", "/v1/images/generations", {.status = c.status, .body = "x"});
    r = p->GenerateImage(base::Context::Background(), {.model = "m", .prompt = "p"});
    EXPECT_EQ(r.error().message(), fmt::format("xai: status {}: x: {}", c.status, c.want.text));
    EXPECT_TRUE(base::Is(r.error(), c.want));
  }
}

}  // namespace
}  // namespace vantry::provider::xai
