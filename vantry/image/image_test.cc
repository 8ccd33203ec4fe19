#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vantry/image/provider_options.h"
#include "vantry/image/types.h"

namespace vantry::image {
namespace testing_options {

// Stands in for an adapter's options record: the reader names it by its
// package and type ("testing_options.Options").
struct Options {
  std::string output_format{};
  bool sync_mode = false;
};
void ToJSON(base::json::Writer& w, const Options& o) {
  w.BeginObject();
  w.MemberOmitEmpty("output_format", o.output_format);
  w.MemberOmitEmpty("sync_mode", o.sync_mode);
  w.EndObject();
}
base::Error FromJSON(const base::json::Value& v, Options& o) {
  return base::json::DecodeObject(v, "Options", {{"output_format", o.output_format}, {"sync_mode", o.sync_mode}});
}

}  // namespace testing_options
namespace {

using testing_options::Options;

TEST(ImageRecords, JSONForms) {
  auto json = [](const auto& v) { return *base::json::Marshal(v); };
  EXPECT_EQ(json(GeneratedImage{.url = "https://i/1.png"}), R"({"url":"https://i/1.png"})");
  EXPECT_EQ(json(GeneratedImage{.data = {1, 2, 3}, .media_type = "image/png"}),
            R"({"data":"AQID","media_type":"image/png"})");
  EXPECT_EQ(json(GenerateImageResponse{}), R"({"images":[]})");
  EXPECT_EQ(json(GenerateImageRequest{.model = "m", .prompt = "p", .seed = 0}), R"({"model":"m","prompt":"p","seed":0})");
  GenerateImageRequest back;
  ASSERT_FALSE(base::json::Unmarshal(R"({"model":"m","n":2,"seed":7,"provider_options":{"xai":{"a":1}}})", back));
  EXPECT_EQ(back.n, 2);
  EXPECT_EQ(back.seed, 7);
  EXPECT_NE(back.provider_options.at("xai").json(), nullptr);
}

TEST(ImageProviderOptionsFor, Rules) {
  chat::ProviderOptions opts = {{"xai", nlohmann::json{{"output_format", "jpeg"}, {"sync_mode", true}}}};
  base::Result<Options> got = image::ProviderOptionsFor<Options>(opts, "xai");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->output_format, "jpeg");
  EXPECT_TRUE(got->sync_mode);

  EXPECT_EQ(image::ProviderOptionsFor<Options>(opts, "")->output_format, "");
  EXPECT_EQ(image::ProviderOptionsFor<Options>(nullptr, "xai")->output_format, "");
  EXPECT_EQ(image::ProviderOptionsFor<Options>(opts, "other")->output_format, "");

  chat::ProviderOptions typed = {{"xai", chat::ProviderOption::Of(Options{.output_format = "gif"})}};
  EXPECT_EQ(image::ProviderOptionsFor<Options>(typed, "xai")->output_format, "gif");
  chat::ProviderOptions null_ref = {{"xai", chat::ProviderOption::Ref<Options>(nullptr)}};
  got = image::ProviderOptionsFor<Options>(null_ref, "xai");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->sync_mode);

  chat::ProviderOptions bad = {{"xai", nlohmann::json{{"sync_mode", "yes"}}}};
  got = image::ProviderOptionsFor<Options>(bad, "xai");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "image.ProviderOptionsFor[testing_options.Options]: unmarshal: json: cannot unmarshal string "
            "into Go struct field Options.sync_mode of type bool");
  EXPECT_TRUE(base::Is(got.error(), base::json::ErrUnmarshalType));
}

TEST(ImageRecords, Sentinels) {
  EXPECT_STREQ(ErrInvalidRequest.text, "image: invalid request");
  EXPECT_STREQ(ErrProviderUnavailable.text, "image: provider unavailable");
  EXPECT_STREQ(ErrRateLimited.text, "image: rate limited");
  EXPECT_STREQ(ErrAuthFailed.text, "image: authentication failed");
}

}  // namespace
}  // namespace vantry::image
