// xAI video generation: the create body and endpoint per mode, the poll loop
// against a job that is pending and then ends, and the poll's time limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "base/testsupport/fake_http_server.h"
#include "vantry/provider/xai/xai.h"

namespace vantry::provider::xai {
namespace {

using base::testsupport::FakeHttpServer;
using std::chrono::milliseconds;

constexpr char kDone[] =
    R"({"status":"done","video":{"url":"https://vidgen.x.ai/v.mp4","duration":8},"model":"grok-imagine-video"})";

// A server whose job is created as "req-1" on every endpoint and is done at once.
void ScriptJob(FakeHttpServer& server, std::string status_reply = kDone, std::string id = "req-1") {
  for (const char* path : {"/v1/videos/generations", "/v1/videos/edits", "/v1/videos/extensions"}) {
    server.Reply("POST", path, {.body = R"({"request_id":")" + id + R"("})"});
  }
  server.Reply("GET", "/v1/videos/" + base::URLPathEscape(id), {.body = std::move(status_reply)});
}

chat::ProviderOptions Fast(nlohmann::json extra = nlohmann::json::object()) {
  extra["poll_interval_ms"] = 1.0;
  return {{"xai", extra}};
}

TEST(XAIVideo, CreateBodyAndEndpoint) {
  const struct {
    const char* name;
    video::GenerateVideoRequest req;
    std::string want_path;
    std::string want_body;
  } cases[] = {
      {"1920x1080 maps to 720p", {.model = "v", .prompt = "p", .duration = "5", .resolution = "1920x1080",
                                  .frame_rate = 30, .provider_options = Fast()},
       "/v1/videos/generations", R"({"duration":"5","model":"v","prompt":"p","resolution":"720p"})"},
      {"an unknown size sends no resolution", {.model = "v", .prompt = "p", .resolution = "1024x768", .provider_options = Fast()},
       "/v1/videos/generations", R"({"model":"v","prompt":"p"})"},
      {"the option resolution wins",
       {.model = "v", .prompt = "p", .resolution = "1280x720", .provider_options = Fast({{"resolution", "480p"}})},
       "/v1/videos/generations", R"({"model":"v","prompt":"p","resolution":"480p"})"},
      {"edit with a source video",
       {.model = "v", .prompt = "p", .provider_options = Fast({{"mode", "edit-video"}, {"video_url", "https://s/v.mp4"}})},
       "/v1/videos/edits", R"({"model":"v","prompt":"p","video":{"url":"https://s/v.mp4"}})"},
      {"edit without a source video", {.model = "v", .prompt = "p", .provider_options = Fast({{"mode", "edit-video"}})},
       "/v1/videos/edits", R"({"model":"v","prompt":"p"})"},
      {"extend", {.model = "v", .prompt = "p", .provider_options = Fast({{"mode", "extend-video"}, {"video_url", "u"}})},
       "/v1/videos/extensions", R"({"model":"v","prompt":"p","video":{"url":"u"}})"},
      {"reference images: texts only",
       {.model = "v", .prompt = "p",
        .provider_options = Fast({{"mode", "reference-to-video"}, {"reference_image_urls", {"https://i/1.png", 3}},
                                  {"video_url", "ignored"}})},
       "/v1/videos/generations", R"({"model":"v","prompt":"p","reference_images":[{"url":"https://i/1.png"}]})"},
      {"reference images: empty list",
       {.model = "v", .prompt = "p",
        .provider_options = Fast({{"mode", "reference-to-video"}, {"reference_image_urls", nlohmann::json::array()}})},
       "/v1/videos/generations", R"({"model":"v","prompt":"p"})"},
  };
  FakeHttpServer server;
  ScriptJob(server);
  std::unique_ptr<Provider> p = *New({.api_key = "xk", .base_url = server.url()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = server.Requests().size();
    base::Result<video::GenerateVideoResponse> r = p->GenerateVideo(base::Context::Background(), c.req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<base::testsupport::RecordedRequest> reqs = server.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].path, c.want_path);
    EXPECT_EQ(reqs[before].body, c.want_body);
    EXPECT_EQ(reqs[before].Header("Authorization"), "Bearer xk");
    EXPECT_EQ(reqs[before].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[before + 1].method, "GET");
    EXPECT_EQ(reqs[before + 1].Header("Accept"), "application/json");
    EXPECT_EQ(reqs[before + 1].body, "");
    ASSERT_EQ(r->videos.size(), 1u);
    EXPECT_EQ(*base::json::Marshal(r->videos[0]), R"({"url":"https://vidgen.x.ai/v.mp4","media_type":"video/mp4"})");
  }
}

TEST(XAIVideo, OptionsAndPollSettings) {
  const struct {
    nlohmann::json options;
    base::Clock::duration interval;
    base::Clock::duration timeout;
  } cases[] = {
      {nullptr, std::chrono::seconds(5), std::chrono::seconds(600)},
      {{{"poll_interval_ms", 0.0}}, std::chrono::seconds(5), std::chrono::seconds(600)},
      {{{"poll_interval_ms", -20.0}, {"poll_timeout_ms", 0.0}}, std::chrono::seconds(5), std::chrono::seconds(600)},
      {{{"poll_interval_ms", 0.5}}, std::chrono::seconds(5), std::chrono::seconds(600)},
      {{{"poll_interval_ms", 1500.9}, {"poll_timeout_ms", 2500.2}}, milliseconds(1500), milliseconds(2500)},
      {{{"poll_interval_ms", 1500}, {"poll_timeout_ms", "9"}}, std::chrono::seconds(5), std::chrono::seconds(600)},
      {{{"poll_timeout_ms", -3.0}}, std::chrono::seconds(5), milliseconds(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.is_null() ? "null" : c.options.begin().key());
    VideoOptions o = videoOptionsFrom(c.options.is_null() ? nullptr : &c.options);
    EXPECT_EQ(pollInterval(o), c.interval);
    EXPECT_EQ(pollTimeout(o), c.timeout);
  }
  // Out-of-range numbers saturate instead of overflowing the clock.
  nlohmann::json huge = {{"poll_interval_ms", 1e300}, {"poll_timeout_ms", -1e300}};
  VideoOptions o = videoOptionsFrom(&huge);
  EXPECT_EQ(o.poll_interval_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(o.poll_timeout_ms, std::numeric_limits<std::int64_t>::min());
  EXPECT_GT(base::Clock::now() + pollInterval(o), base::Clock::now());
  EXPECT_EQ(mapResolution("640x480"), "480p");
  EXPECT_EQ(mapResolution("854x480"), "480p");
  EXPECT_EQ(mapResolution("1280x720"), "720p");
  EXPECT_EQ(mapResolution(""), "");
}

TEST(XAIVideo, PollsUntilTheJobIsDone) {
  FakeHttpServer server;
  ScriptJob(server, R"({"status":"pending","progress":40})", "job/1?x=%");
  std::unique_ptr<Provider> p = *New({.api_key = "xk", .base_url = server.url()});
  base::Result<video::GenerateVideoResponse> result = base::Error::New("not run");
  std::jthread call([&] {
    result = p->GenerateVideo(base::Context::Background(), {.model = "v", .prompt = "p", .provider_options = Fast()});
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(server.WaitRequests(ctx, 4));  // the create and three status requests
  server.Reply("GET", "/v1/videos/job%2F1%3Fx=%25", {.body = R"({"status":"queued"})"});
  std::size_t seen = server.Requests().size();
  ASSERT_TRUE(server.WaitRequests(ctx, seen + 1));
  server.Reply("GET", "/v1/videos/job%2F1%3Fx=%25", {.body = kDone});
  call.join();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->videos.at(0).url, "https://vidgen.x.ai/v.mp4");
  std::vector<base::testsupport::RecordedRequest> reqs = server.Requests();
  ASSERT_GE(reqs.size(), 5u);
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].path, "/v1/videos/job%2F1%3Fx=%25");
}

TEST(XAIVideo, JobOutcomes) {
  const struct {
    std::string status_reply;
    std::string want;
  } cases[] = {
      {R"({"status":"done","video":{"url":"u","respect_moderation":false}})",
       "xai: video generation blocked by content policy"},
      {R"({"status":"done","video":{"url":""}})", "xai: video generation completed but no URL returned"},
      {R"({"status":"done"})", "xai: video generation completed but no URL returned"},
      {R"({"status":"failed","error":{"code":"bad_prompt","message":"prompt rejected"}})",
       "xai: video generation failed: prompt rejected (code: bad_prompt)"},
      {R"({"status":"failed"})", "xai: video generation failed"},
      {R"({"status":"expired"})", "xai: video generation request expired"},
      {R"({"status":"done","video":{"url":1}})", "xai: decode status response: json: cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_reply);
    FakeHttpServer server;
    ScriptJob(server, c.status_reply);
    std::unique_ptr<Provider> p = *New({.api_key = "xk", .base_url = server.url()});
    base::Result<video::GenerateVideoResponse> r =
        p->GenerateVideo(base::Context::Background(), {.model = "v", .prompt = "p", .provider_options = Fast()});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
  // done with respect_moderation true is a success.
  FakeHttpServer server;
  ScriptJob(server, R"({"status":"done","video":{"url":"u","respect_moderation":true}})");
  std::unique_ptr<Provider> p = *New({.api_key = "xk", .base_url = server.url()});
  EXPECT_TRUE(p->GenerateVideo(base::Context::Background(), {.model = "v", .prompt = "p", .provider_options = Fast()}).ok());
}

TEST(XAIVideo, CreateFailures) {
  FakeHttpServer server;
  std::unique_ptr<Provider> p = *New({.api_key = "xk", .base_url = server.url()});
  base::Result<video::GenerateVideoResponse> r = p->GenerateVideo(base::Context::Background(), {.model = "v"});
  EXPECT_EQ(r.error().message(), "xai: prompt is required: video: invalid request");
  EXPECT_TRUE(server.Requests().empty());
  server.Reply("POST", "/v1/videos/generations", {.status = 400, .body = "bad"});
  r = p->GenerateVideo(base::Context::Background(), {.model = "v", .prompt = "p"});
  EXPECT_EQ(r.error().message(), "xai: status 400: bad: video: provider unavailable");
  server.Reply("POST", "/v1/videos/generations", {.status = 429});
  r = p->GenerateVideo(base::Context::Background(), {.model = "v", .prompt = "p"});
  EXPECT_TRUE(base::Is(r.error(), video::ErrRateLimited));
  server.Reply("POST", "/v1/videos/generations", {.body = R"({"id":"x"})"});
  r = p->GenerateVideo(base::Context::Background(), {.model = "v", .prompt = "p"});
  EXPECT_EQ(r.error().message(), "xai: no request_id returned");
  // An id that would take the status request to the collection or the API
  // root (whose answer would pass for the job's) is refused before polling.
  for (const std::string id : {".", ".."}) {
    SCOPED_TRACE(id);
    FakeHttpServer root;
    ScriptJob(root, kDone, id);
    root.Default({.body = kDone});
    r = (*New({.api_key = "xk", .base_url = root.url()}))
            ->GenerateVideo(base::Context::Background(), {.model = "v", .prompt = "p", .provider_options = Fast()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "xai: unusable request_id \"" + id + "\" returned");
    EXPECT_EQ(root.Requests().size(), 1u);
  }
  // A failed status request ends the call with its own error.
  ScriptJob(server);
  server.Reply("GET", "/v1/videos/req-1", {.status = 401, .body = "key"});
  r = p->GenerateVideo(base::Context::Background(), {.model = "v", .prompt = "p", .provider_options = Fast()});
  EXPECT_EQ(r.error().message(), "xai: status 401: key: video: authentication failed");
}

TEST(XAIVideo, TimeLimits) {
  FakeHttpServer server;
  ScriptJob(server);
  std::unique_ptr<Provider> p = *New({.api_key = "xk", .base_url = server.url()});

  // A negative time-out has passed before the first tick.
  base::Result<video::GenerateVideoResponse> r = p->GenerateVideo(
      base::Context::Background(), {.model = "v", .prompt = "p", .provider_options = Fast({{"poll_timeout_ms", -1.0}})});
  EXPECT_EQ(r.error().message(), "xai: video generation timed out: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(server.Requests().size(), 1u);

  // The deadline passes while a status request is running: its transport error.
  server.Reply("GET", "/v1/videos/req-1", {.body = kDone, .hold = true});
  r = p->GenerateVideo(base::Context::Background(),
                       {.model = "v", .prompt = "p", .provider_options = Fast({{"poll_timeout_ms", 200.0}})});
  EXPECT_TRUE(r.error().message().starts_with("xai: http do: ")) << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));

  // The caller cancels while the job is pending: whether the cancel meets a
  // status request, the reading of its reply or the wait for the next tick,
  // the call ends with it.
  server.Reply("GET", "/v1/videos/req-1", {.body = R"({"status":"pending"})"});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::size_t before = server.Requests().size();
  std::jthread call([&, ctx = ctx] {
    r = p->GenerateVideo(ctx, {.model = "v", .prompt = "p", .provider_options = Fast()});
  });
  auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(server.WaitRequests(wait_ctx, before + 3));
  cancel();
  call.join();
  EXPECT_TRUE(r.error().message() == "xai: video generation timed out: context canceled" ||
              r.error().message().starts_with("xai: http do: ") ||
              r.error().message() == "xai: decode status response: context canceled")
      << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace vantry::provider::xai
