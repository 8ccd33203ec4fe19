// Runtimes kept between messages: what is kept, what is checked again for
// every message, and the bounds.
#include "internal/agentexec/setup_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/temp.h"
#include "internal/agentexec/handler.h"

namespace ostrel::agentexec {
namespace {

using ::testing::HasSubstr;

std::map<std::string, Provider> Map(const std::string& cls, const std::string& key_env, const std::string& url) {
  return {{"p", Provider{.class_name = cls, .api_key_env = key_env, .base_url = url}}};
}

struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name); }
  const char* name;
};

TEST(RuntimeCacheTest, KeepsByProviderMapAndChecksEveryLookup) {
  ScopedEnv a("OSTREL_CACHE_KEY_A", "key-a");
  ScopedEnv b("OSTREL_CACHE_KEY_B", "key-b");
  RuntimeCache cache(8, 100);
  EXPECT_EQ(cache.Get({}), nullptr);

  auto first = cache.Get(Map("openai-compatible", "OSTREL_CACHE_KEY_A", "http://a"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.Get(Map("openai-compatible", "OSTREL_CACHE_KEY_A", "http://a")), first);
  // Any part of the map names another runtime.
  for (const auto& other : {Map("groq", "OSTREL_CACHE_KEY_A", "http://a"),
                            Map("openai-compatible", "OSTREL_CACHE_KEY_B", "http://a"),
                            Map("openai-compatible", "OSTREL_CACHE_KEY_A", "http://b")}) {
    EXPECT_NE(cache.Get(other), first);
  }
  EXPECT_EQ(cache.size(), 4u);

  // A changed key is never served by the runtime built with the old one.
  ::setenv("OSTREL_CACHE_KEY_A", "key-a2", 1);
  auto rebuilt = cache.Get(Map("openai-compatible", "OSTREL_CACHE_KEY_A", "http://a"));
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(cache.Get(Map("openai-compatible", "OSTREL_CACHE_KEY_A", "http://a")), rebuilt);

  // A key that is gone, or one that is refused, gives a runtime of its own
  // every time (it fails where it always did), and the kept one stays.
  ::unsetenv("OSTREL_CACHE_KEY_A");
  auto missing = cache.Get(Map("openai-compatible", "OSTREL_CACHE_KEY_A", "http://a"));
  EXPECT_NE(missing, rebuilt);
  EXPECT_NE(cache.Get(Map("openai-compatible", "OSTREL_CACHE_KEY_A", "http://a")), missing);
  ScopedEnv bus("NATS_CACHE_TOKEN", "bus-secret");
  auto refused = Map("openai-compatible", "NATS_CACHE_TOKEN", "http://a");
  EXPECT_NE(cache.Get(refused), cache.Get(refused));
  ::setenv("OSTREL_CACHE_KEY_A", "key-a2", 1);
  EXPECT_EQ(cache.Get(Map("openai-compatible", "OSTREL_CACHE_KEY_A", "http://a")), rebuilt);

  // A class the program registered itself is never kept.
  auto own = Map("test-own-class", "", "http://a");
  EXPECT_NE(cache.Get(own), cache.Get(own));
}

TEST(RuntimeCacheTest, Bounds) {
  RuntimeCache cache(2, 3);
  auto a = cache.Get(Map("openai-compatible", "", "http://a"));
  auto b = cache.Get(Map("openai-compatible", "", "http://b"));
  EXPECT_EQ(cache.Get(Map("openai-compatible", "", "http://a")), a);  // a used last
  cache.Get(Map("openai-compatible", "", "http://c"));               // b goes
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Get(Map("openai-compatible", "", "http://a")), a);  // third use of a
  EXPECT_NE(cache.Get(Map("openai-compatible", "", "http://b")), b);
  EXPECT_NE(cache.Get(Map("openai-compatible", "", "http://a")), a);  // a fourth use gets a new one
}

// Messages through the default factory against a loopback vendor: each
// request carries the key as it is when that message runs, and a key that is
// missing or refused fails the message as it would have without a kept
// runtime.
TEST(RuntimeCacheTest, KeysAreReadForEveryMessage) {
  base::testsupport::FakeHttpServer server;
  std::string finish = *base::json::Marshal(std::string(R"({"status":"passed","summary":"Done."})"));
  server.Reply("POST", "/v1/chat/completions",
               {.status = 200,
                .headers = {{"Content-Type", "application/json"}},
                .body = R"({"id":"c","object":"chat.completion","model":"m","choices":[{"index":0,)"
                        R"("message":{"role":"assistant","content":null,"tool_calls":[)"
                        R"({"id":"call_1","type":"function","function":{"name":"finish","arguments":)" +
                        finish + R"(}}]},"finish_reason":"tool_calls"}],"usage":{"total_tokens":3}})"});
  base::testsupport::TempDir workspace;
  auto message = [&](const std::string& key_env) {
    AgentRequestMessage msg{.workspace = workspace.path(),
                            .request = {.version = 1, .task_id = 1, .attempt = 1, .stage = "build",
                                        .model = "vendor/m", .mission = "Finish."},
                            .providers = {{"vendor", Provider{.class_name = "openai-compatible",
                                                              .api_key_env = key_env,
                                                              .base_url = server.url() + "/v1"}}}};
    base::Result<AgentResponseEnvelope> env = HandleMessage(base::Context::Background(), msg,
                                                            base::Logger::JSON({.sink = [](std::string_view) {}}),
                                                            DefaultRunnerFactory);
    EXPECT_TRUE(env.ok());
    return env.ok() ? *env : AgentResponseEnvelope{};
  };
  const char* kEnv = "OSTREL_CACHE_E2E_KEY";
  struct Step {
    const char* key;  // null: unset
    std::string want_auth, want_error;
  };
  const Step steps[] = {
      {"sk-first", "Bearer sk-first", ""},
      {"sk-first", "Bearer sk-first", ""},
      {"sk-second", "Bearer sk-second", ""},
      {nullptr, "", "api_key environment variable OSTREL_CACHE_E2E_KEY is not set"},
      {"sk-second", "Bearer sk-second", ""},
  };
  std::size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key ? step.key : "unset");
    if (step.key) {
      ::setenv(kEnv, step.key, 1);
    } else {
      ::unsetenv(kEnv);
    }
    AgentResponseEnvelope env = message(kEnv);
    if (step.want_error.empty()) {
      EXPECT_EQ(env.result.status, "passed") << env.error;
      ASSERT_EQ(server.Requests().size(), ++seen);
      EXPECT_EQ(server.Requests().back().Header("Authorization"), step.want_auth);
    } else {
      EXPECT_EQ(env.result.status, "blocked");
      EXPECT_THAT(env.error, HasSubstr(step.want_error));
      EXPECT_EQ(server.Requests().size(), seen);
    }
  }
  ::unsetenv(kEnv);

  ScopedEnv bus("NATS_CACHE_E2E_TOKEN", "bus-secret");
  AgentResponseEnvelope refused = message("NATS_CACHE_E2E_TOKEN");
  EXPECT_THAT(refused.error, HasSubstr("NATS_* variables hold the bus connection's credentials"));
  EXPECT_EQ(server.Requests().size(), seen);
}

}  // namespace
}  // namespace ostrel::agentexec
