// What every adapter does with a hostile vendor: a reply of many small values
// is refused while it is parsed, and a vendor text that quotes the API key
// never carries it into an error. The base URL comes with each request, so
// any requester can point the worker at such a server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/testsupport/fake_http_server.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/anthropic/anthropic.h"
#include "vantry/provider/azure/azure.h"
#include "vantry/provider/common/adapter.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/testutil.h"
#include "vantry/provider/cohere/cohere.h"
#include "vantry/provider/gemini/gemini.h"
#include "vantry/provider/groq/groq.h"
#include "vantry/provider/mistral/mistral.h"
#include "vantry/provider/ollama/ollama.h"
#include "vantry/provider/openai/openai.h"
#include "vantry/provider/xai/xai.h"

namespace vantry::provider {
namespace {

using base::testsupport::FakeHttpServer;
using common::kMaxReplyBytes;

constexpr char kKey[] = "sk-SECRET-4d1c9e07";

struct Adapter {
  std::string name;
  std::function<std::unique_ptr<chat::Provider>(const std::string& url)> make;
  // How its stream frames one event, around the event's JSON.
  std::string event_prefix = "data: ";
  std::string event_suffix = "\n\n";
  // A stream event in which the vendor reports a failure that quotes the key;
  // empty for a vendor without such events or without a key.
  std::string error_event{};
};

template <typename P>
std::unique_ptr<P> Built(base::Result<std::unique_ptr<P>> p) {
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(*p) : nullptr;
}

std::vector<Adapter> Adapters() {
  const std::string quoted = std::string("\"Incorrect API key provided: ") + kKey + "\"";
  return {
      {.name = "openai",
       .make = [](const std::string& url) { return Built(openai::New({.api_key = kKey, .base_url = url})); },
       .error_event = "data: {\"error\":{\"message\":" + quoted + "}}\n\n"},
      {.name = "groq",
       .make = [](const std::string& url) { return Built(groq::New({.api_key = kKey, .base_url = url})); },
       .error_event = "data: {\"error\":{\"message\":" + quoted + "}}\n\n"},
      {.name = "azure",
       .make =
           [](const std::string& url) {
             return Built(azure::New({.api_key = kKey, .endpoint = url, .deployment = "d"}));
           }},
      {.name = "anthropic",
       .make = [](const std::string& url) { return Built(anthropic::New({.api_key = kKey, .base_url = url})); },
       .error_event = "data: {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":" +
                      quoted + "}}\n\n"},
      {.name = "gemini",
       .make = [](const std::string& url) { return Built(gemini::New({.api_key = kKey, .base_url = url})); },
       .error_event = "data: {\"error\":{\"status\":\"UNAUTHENTICATED\",\"message\":" + quoted + "}}\n\n"},
      {.name = "cohere",
       .make = [](const std::string& url) { return Built(cohere::New({.api_key = kKey, .base_url = url})); }},
      {.name = "ollama",
       .make = [](const std::string& url) { return std::unique_ptr<chat::Provider>(ollama::New({.base_url = url})); },
       .event_prefix = "",
       .event_suffix = "\n"},
  };
}

// One construction rule: an adapter is built only by its New, which checks
// what it must (the key, above all).
static_assert(!std::is_constructible_v<anthropic::Provider, common::Connection>);
static_assert(!std::is_constructible_v<azure::Provider, azure::Config>);
static_assert(!std::is_constructible_v<cohere::Provider, common::Connection>);
static_assert(!std::is_constructible_v<gemini::Provider, common::Connection>);
static_assert(!std::is_constructible_v<groq::Provider, common::Connection>);
static_assert(!std::is_constructible_v<mistral::Provider, common::Connection>);
static_assert(!std::is_constructible_v<ollama::Provider, common::Connection>);
static_assert(!std::is_constructible_v<openai::Provider, common::Connection>);
static_assert(!std::is_constructible_v<xai::Provider, common::Connection>);

chat::Request Question() {
  return {.model = "m", .messages = {testutil::User("q")}, .max_tokens = 10};
}

// An object whose one member is a list of n zeros: 2n bytes, n+2 values.
std::string Zeros(std::size_t n) {
  std::string out = R"({"pad":[0)";
  for (std::size_t i = 1; i < n; ++i) out += ",0";
  return out + "]}";
}

TEST(HostileReplies, ManySmallValuesAreRefused) {
  // 200 KB of zeros: the floor of the bound (16384 values) applies.
  const std::string reply = Zeros(100000);
  const std::string refusal = "json: too many values: more than 16384";
  for (const Adapter& a : Adapters()) {
    SCOPED_TRACE(a.name);
    FakeHttpServer server;
    std::unique_ptr<chat::Provider> p = a.make(server.url());
    ASSERT_NE(p, nullptr);

    server.Default({.body = reply});
    base::Result<chat::Response> r = p->Chat(base::Context::Background(), Question());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::json::ErrTooManyValues));
    EXPECT_TRUE(r.error().message().starts_with(a.name + ": ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(refusal)) << r.error().message();

    server.Default({.body = a.event_prefix + reply + a.event_suffix});
    base::Result<std::unique_ptr<chat::Stream>> s = p->ChatStream(base::Context::Background(), Question());
    ASSERT_TRUE(s.ok()) << s.error().message();
    base::Result<chat::Chunk> c = (*s)->Next(base::Context::Background());
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(base::Is(c.error(), base::json::ErrTooManyValues)) << c.error().message();
    EXPECT_TRUE(c.error().message().ends_with(refusal)) << c.error().message();
    (*s)->Close();
  }
}

TEST(HostileReplies, LargeRepliesOfFewValuesAreRead) {
  // A generated image of 4 MiB comes inline, as Gemini sends it.
  const std::string image(std::size_t{4} << 20, '\x7f');
  base::Result<std::string> b64 = base::json::Marshal(base::json::Bytes(image.begin(), image.end()));
  ASSERT_TRUE(b64.ok());
  FakeHttpServer server;
  server.Default({.body = R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Here it is."},)"
                          R"({"inlineData":{"mimeType":"image/png","data":)" + *b64 + R"(}}]},)"
                          R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,)"
                          R"("candidatesTokenCount":1290,"totalTokenCount":1295}})"});
  std::unique_ptr<chat::Provider> p = Built(gemini::New({.api_key = kKey, .base_url = server.url()}));
  base::Result<chat::Response> r = p->Chat(base::Context::Background(), Question());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->parts.has_value());
  ASSERT_EQ(r->parts->size(), 2u);
  EXPECT_EQ(std::get<chat::ImagePart>((*r->parts)[1]).data.size(), image.size());
}

// A reply past its size limit says so, rather than failing as JSON cut short;
// one that fills the limit exactly is read. Embedding replies have room for
// the largest batches.
TEST(HostileReplies, SizeLimits) {
  const std::string reply = R"({"choices":[]})";
  const std::string over = reply + std::string(kMaxReplyBytes + 1 - reply.size(), ' ');
  const std::string refusal = "reply exceeds its size limit of 67108864 bytes";
  FakeHttpServer server;
  server.Default({.body = over});
  for (const Adapter& a : Adapters()) {
    SCOPED_TRACE(a.name);
    base::Result<chat::Response> r = a.make(server.url())->Chat(base::Context::Background(), Question());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(a.name + ": ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(refusal)) << r.error().message();
  }
  server.Default({.body = std::string(over.begin(), over.end() - 1)});
  std::unique_ptr<chat::Provider> groq = Built(groq::New({.api_key = kKey, .base_url = server.url()}));
  base::Result<chat::Response> r = groq->Chat(base::Context::Background(), Question());
  EXPECT_TRUE(r.ok()) << r.error().message();

  const std::string embeddings = R"({"data":[{"index":0,"embedding":[0.5]}]})";
  server.Default({.body = embeddings + std::string(kMaxReplyBytes, ' ')});
  base::Result<embed::Response> e = Built(openai::New({.api_key = kKey, .base_url = server.url()}))
                                        ->Embed(base::Context::Background(), {.model = "e", .inputs = {"x"}});
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->embeddings.at(0).vector, std::vector<float>{0.5F});
}

TEST(HostileReplies, EmbeddingsOfManyNumbersAreRead) {
  // 32 inputs of 3072 dimensions: some 100,000 numbers in 1.1 MB, three
  // times the values a chat reply of that size may hold.
  std::string vector = "[0.0123456";
  for (int i = 1; i < 3072; ++i) vector += ",-0.0123456";
  vector += "]";
  std::string data;
  std::string bare;
  std::string values;
  for (int i = 0; i < 32; ++i) {
    const std::string sep = i == 0 ? "" : ",";
    data += sep + R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":)" + vector + "}";
    bare += sep + vector;
    values += sep + R"({"values":)" + vector + "}";
  }
  struct Case {
    std::string name;
    std::function<std::unique_ptr<embed::Provider>(const std::string& url)> make;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"openai", [](const std::string& url) { return Built(openai::New({.api_key = kKey, .base_url = url})); },
       R"({"object":"list","data":[)" + data + R"(],"model":"m"})"},
      {"mistral", [](const std::string& url) { return Built(mistral::New({.api_key = kKey, .base_url = url})); },
       R"({"data":[)" + data + "]}"},
      {"cohere", [](const std::string& url) { return Built(cohere::New({.api_key = kKey, .base_url = url})); },
       R"({"embeddings":[)" + bare + "]}"},
      {"gemini", [](const std::string& url) { return Built(gemini::New({.api_key = kKey, .base_url = url})); },
       R"({"embeddings":[)" + values + "]}"},
      {"ollama",
       [](const std::string& url) { return std::unique_ptr<embed::Provider>(ollama::New({.base_url = url})); },
       R"({"embeddings":[)" + bare + "]}"},
  };
  embed::Request req{.model = "e", .inputs = std::vector<std::string>(32, "text")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.Default({.body = c.reply});
    base::Result<embed::Response> r = c.make(server.url())->Embed(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->embeddings.size(), 32u);
    EXPECT_EQ(r->embeddings[31].vector.size(), 3072u);
  }
}

TEST(HostileReplies, VendorTextsNeverShowTheKey) {
  const base::Context& ctx = base::Context::Background();
  // The key quoted by an error body, and the key cut by the 4096 bytes read
  // of one (its leading blanks are trimmed, so the cut end is what shows).
  const std::vector<std::string> bodies = {
      std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + R"(. Find yours at ..."}})",
      std::string(4096 - 5, ' ') + kKey};
  struct Call {
    std::string name;
    std::function<base::Error(const std::string& url)> run;
  };
  std::vector<Call> calls;
  for (const Adapter& a : Adapters()) {
    if (a.name == "ollama") continue;  // sends no key
    calls.push_back({a.name + " chat", [a, &ctx](const std::string& url) {
                       return a.make(url)->Chat(ctx, Question()).error();
                     }});
  }
  const std::vector<Call> capabilities = {
      {"openai embed",
       [&](const std::string& url) {
         return Built(openai::New({.api_key = kKey, .base_url = url}))
             ->Embed(ctx, {.model = "e", .inputs = {"x"}})
             .error();
       }},
      {"gemini embed",
       [&](const std::string& url) {
         return Built(gemini::New({.api_key = kKey, .base_url = url}))
             ->Embed(ctx, {.model = "e", .inputs = {"x"}})
             .error();
       }},
      {"cohere rerank",
       [&](const std::string& url) {
         return Built(cohere::New({.api_key = kKey, .base_url = url}))
             ->Rerank(ctx, {.model = "r", .query = "q", .documents = {"d"}})
             .error();
       }},
      {"azure image",
       [&](const std::string& url) {
         return Built(azure::New({.api_key = kKey, .endpoint = url, .deployment = "d"}))
             ->GenerateImage(ctx, {.model = "i", .prompt = "p"})
             .error();
       }},
      {"openai speech",
       [&](const std::string& url) {
         return Built(openai::New({.api_key = kKey, .base_url = url}))
             ->GenerateSpeech(ctx, {.model = "s", .text = "t"})
             .error();
       }},
      {"groq transcription",
       [&](const std::string& url) {
         return Built(groq::New({.api_key = kKey, .base_url = url}))
             ->Transcribe(ctx, {.model = "w", .audio = {1, 2, 3}})
             .error();
       }},
      {"xai video",
       [&](const std::string& url) {
         return Built(xai::New({.api_key = kKey, .base_url = url}))
             ->GenerateVideo(ctx, {.model = "v", .prompt = "p"})
             .error();
       }},
  };
  calls.insert(calls.end(), capabilities.begin(), capabilities.end());

  FakeHttpServer server;
  for (const std::string& body : bodies) {
    server.Default({.status = 401, .body = body});
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      base::Error err = c.run(server.url());
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().find("sk-SE"), std::string::npos) << err.message();
      EXPECT_NE(err.message().find("REDACTED"), std::string::npos) << err.message();
    }
  }

  // A stream whose vendor gives up with an error event that quotes the key.
  for (const Adapter& a : Adapters()) {
    if (a.error_event.empty()) continue;
    SCOPED_TRACE(a.name + " stream");
    server.Default({.body = a.error_event});
    base::Result<std::unique_ptr<chat::Stream>> s = a.make(server.url())->ChatStream(ctx, Question());
    ASSERT_TRUE(s.ok()) << s.error().message();
    base::Error end = testutil::Drain(**s).end;
    EXPECT_TRUE(base::Is(end, chat::ErrProviderUnavailable)) << end.message();
    EXPECT_EQ(end.message().find("sk-SE"), std::string::npos) << end.message();
    EXPECT_NE(end.message().find("REDACTED"), std::string::npos) << end.message();
  }
}

}  // namespace
}  // namespace vantry::provider

namespace vantry::provider {
namespace {

// Every chat adapter that sends a key, built with `key`.
std::vector<std::pair<std::string, std::function<std::unique_ptr<chat::Provider>(const std::string& url)>>>
KeyedAdapters(const std::string& key) {
  return {
      {"openai", [key](const std::string& url) { return Built(openai::New({.api_key = key, .base_url = url})); }},
      {"groq", [key](const std::string& url) { return Built(groq::New({.api_key = key, .base_url = url})); }},
      {"mistral", [key](const std::string& url) { return Built(mistral::New({.api_key = key, .base_url = url})); }},
      {"anthropic", [key](const std::string& url) { return Built(anthropic::New({.api_key = key, .base_url = url})); }},
      {"cohere", [key](const std::string& url) { return Built(cohere::New({.api_key = key, .base_url = url})); }},
      {"gemini", [key](const std::string& url) { return Built(gemini::New({.api_key = key, .base_url = url})); }},
  };
}

// A failure is classified on the vendor's own words, before a short key (one
// letter is common for local servers) is hidden in them; the key is hidden
// where it stands as a token of its own, and no word is garbled.
TEST(HostileReplies, ShortKeysChangeNoClassificationAndNoWord) {
  const base::Context& ctx = base::Context::Background();
  FakeHttpServer server;
  for (const std::string key : {"x", "e"}) {
    for (const auto& [name, make] : KeyedAdapters(key)) {
      SCOPED_TRACE(name + " with the key " + key);
      // Gemini tells only a rejected key apart in a 400.
      const bool gemini = name == "gemini";
      server.Default({.status = 400,
                      .body = gemini
                                  ? R"({"error":{"message":"API key not valid. Please pass a valid API key."}})"
                                  : R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})"});
      base::Error err = make(server.url())->Chat(ctx, Question()).error();
      EXPECT_TRUE(base::Is(err, gemini ? chat::ErrAuthFailed : chat::ErrContextLength)) << err.message();
      EXPECT_NE(err.message().find(gemini ? "API key not valid" : "maximum context length"), std::string::npos)
          << err.message();
    }
  }
  server.Default({.status = 401,
                  .body = R"({"error":{"message":"Incorrect API key provided: abc1234. Request xabc1234y failed"}})"});
  for (const auto& [name, make] : KeyedAdapters("abc1234")) {
    SCOPED_TRACE(name);
    base::Error err = make(server.url())->Chat(ctx, Question()).error();
    EXPECT_TRUE(base::Is(err, chat::ErrAuthFailed)) << err.message();
    EXPECT_NE(err.message().find("provided: REDACTED. Request xabc1234y failed"), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace vantry::provider
