#include "vantry/runtime/classes.h"

#include <gtest/gtest.h>

#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/golden.h"
#include "vantry/chat/errors.h"
#include "vantry/embed/types.h"
#include "vantry/runtime/runtime_internal.h"
#include "vantry/testing/fake_provider.h"

namespace vantry::runtime {
namespace {

using base::testsupport::FakeHttpServer;

class namedClass final : public ProviderClass {
 public:
  namedClass(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}
  std::string Name() const override { return name_; }
  base::Result<ProviderSet> New(const base::Context&, const ProviderConfig&, const ModelInfo&) const override {
    return ProviderSet{.chat = std::make_shared<vantry::testing::FakeProvider>(tag_)};
  }
  bool Supports(const Capability& cap) const override { return cap == kCapabilityChat; }

 private:
  std::string name_;
  std::string tag_;
};

TEST(ClassesTest, FirstRegistrationWinsAndNamesAreExact) {
  RegisterClass(std::make_shared<namedClass>("test-first", "first"));
  MustRegisterClass(std::make_shared<namedClass>("test-first", "second"));
  auto cls = GetClass("test-first");
  ASSERT_TRUE(cls);
  auto set = cls->New(base::Context::Background(), {}, {});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->chat->Name(), "first");

  RegisterBuiltinClasses();
  RegisterBuiltinClasses();
  EXPECT_TRUE(GetClass("openai"));
  EXPECT_FALSE(GetClass("OpenAI"));
  EXPECT_FALSE(GetClass(" openai"));
  EXPECT_TRUE(GetAuthResolver(kAuthOAuthPKCE));
}

TEST(ClassesDeathTest, RegisterRefusesNullAndUnnamed) {
  EXPECT_DEATH(RegisterClass(nullptr), "runtime: RegisterClass called with nil ProviderClass");
  EXPECT_DEATH(RegisterClass(std::make_shared<namedClass>("", "x")),
               "runtime: RegisterClass called with empty class name");
}

TEST(ClassesTest, ProviderURL) {
  struct Case {
    std::string model_url, base, want;
  };
  const Case cases[] = {
      {"https://model.test/v1//", "https://base.test/", "https://model.test/v1"},
      {"  ", "https://base.test/v1///", "https://base.test/v1"},
      {"", " https://base.test/ ", " https://base.test/ "},  // only trailing slashes go
      {"", "", ""},
      {" \t", "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_url + "|" + c.base);
    EXPECT_EQ(providerURL(ModelInfo{.url = c.model_url}, c.base), c.want);
  }
}

TEST(ClassesTest, HTTPClientTimeout) {
  EXPECT_EQ(httpClient({.timeout = 1500}).options().timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(httpClient({.timeout = 0}).options().timeout, std::chrono::seconds(300));
  EXPECT_EQ(httpClient({.timeout = -1}).options().timeout, std::chrono::seconds(300));

  // A time-out near the 64-bit limit is clamped, and a call made with it
  // neither overflows nor ends at once.
  base::HttpClient huge = httpClient({.timeout = std::numeric_limits<std::int64_t>::max()});
  EXPECT_GT(huge.options().timeout, std::chrono::hours(24 * 365 * 100));
  FakeHttpServer server;
  server.Reply("GET", "/ok", {.body = "fine"});
  base::Result<base::HttpResponse> r =
      huge.Do(base::Context::Background(), {.method = "GET", .url = server.url() + "/ok"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "fine");
}

TEST(ClassesTest, SimpleClassBuildsFromTheResolvedCredentialsAndWrapsFailures) {
  base::Context ctx = base::Context::Background();
  std::string seen_token, seen_base;
  simpleClass ok("test-simple", {kCapabilityChat, kCapabilityEmbed}, nullptr,
                 [&](const adapterArgs& a) -> base::Result<builtAdapter> {
                   seen_token = a.token;
                   seen_base = a.base_url;
                   return builtAdapter{.chat = std::make_shared<vantry::testing::FakeProvider>()};
                 });
  auto set = ok.New(ctx, {.base_url = "http://base.test/", .auth = {.api_key = "k"}}, {.id = "m"});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(seen_token, "k");
  EXPECT_EQ(seen_base, "http://base.test");
  EXPECT_TRUE(set->Has(kCapabilityChat));
  EXPECT_FALSE(set->Has(kCapabilityEmbed));  // the builder gave no embedding side
  EXPECT_FALSE(set->Has("rerank"));

  // Credential errors pass unchanged.
  auto noKey = ok.New(ctx, {}, {});
  ASSERT_FALSE(noKey.ok());
  EXPECT_EQ(noKey.error().message(), "no api_key or api_key_env configured");

  simpleClass failing("test-failing", {kCapabilityChat},
                      [](const adapterArgs&) -> base::Result<std::shared_ptr<chat::Provider>> {
                        return base::Errorf("x: APIKey is required: {}", base::W{chat::ErrInvalidRequest});
                      },
                      nullptr);
  auto failed = failing.New(ctx, {.auth = {.type = "none"}}, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "runtime/test-failing: x: APIKey is required: chat: invalid request");
  EXPECT_TRUE(base::Is(failed.error(), chat::ErrInvalidRequest));

  simpleClass empty("test-empty", {kCapabilityChat}, nullptr, nullptr);
  auto none = empty.New(ctx, {.auth = {.type = "none"}}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Has(kCapabilityChat));
}

TEST(ClassesTest, NPMClassMappingCoversEveryBuiltinClass) {
  EXPECT_EQ(NPMClassMapping().size(), 12u);
  for (const auto& [npm, cls] : NPMClassMapping()) EXPECT_EQ(npm, "@ai-sdk/" + cls);
}

// Every built-in class in this build resolves to an adapter that talks to a
// loopback server with the configured key.
struct builtinCase {
  const char* cls;
  const char* fixture;
  const char* auth_header;
  const char* auth_value;
  const char* path_suffix;
  bool embed;
};

class BuiltinClassTest : public ::testing::TestWithParam<builtinCase> {};

TEST_P(BuiltinClassTest, ResolvesToAWorkingAdapter) {
  const builtinCase& c = GetParam();
  RegisterBuiltinClasses();
  auto cls = GetClass(c.cls);
  ASSERT_TRUE(cls);
  EXPECT_TRUE(cls->Supports(kCapabilityChat));
  EXPECT_EQ(cls->Supports(kCapabilityEmbed), c.embed);

  FakeHttpServer srv;
  srv.Default({.headers = {{"Content-Type", "application/json"}},
               .body = base::testsupport::ReadGoldenFile(std::string("vantry/runtime/testdata/") + c.fixture)});
  ProviderConfig cfg{.id = "p", .class_name = c.cls, .base_url = srv.url() + "/", .auth = {.api_key = "sk-test"}};
  auto set = cls->New(base::Context::Background(), cfg, {.id = "model-x"});
  ASSERT_TRUE(set.ok()) << set.error().message();
  ASSERT_TRUE(set->chat);
  EXPECT_TRUE(set->Has(kCapabilityChat));
  EXPECT_EQ(set->Has(kCapabilityEmbed), c.embed);
  if (c.embed) {
    // One adapter object serves both members and is owned by both.
    EXPECT_EQ(dynamic_cast<const void*>(set->embed.get()), dynamic_cast<const void*>(set->chat.get()));
    EXPECT_FALSE(set->chat.owner_before(set->embed) || set->embed.owner_before(set->chat));
    EXPECT_EQ(set->embed->Name(), set->chat->Name());
  }

  auto resp = set->chat->Chat(base::Context::Background(),
                              {.model = "model-x", .messages = {{.role = chat::RoleUser, .content = "ping"}}});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->content, "pong");
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.Header(c.auth_header), c.auth_value);
  EXPECT_TRUE(req.path.ends_with(c.path_suffix)) << req.path;
}

const builtinCase kBuiltinCases[] = {
    {"anthropic", "anthropic_reply.json", "x-api-key", "sk-test", "/v1/messages", false},
    {"cohere", "cohere_reply.json", "Authorization", "Bearer sk-test", "/chat", true},
    {"gemini", "gemini_reply.json", "x-goog-api-key", "sk-test", ":generateContent", true},
    {"ollama", "ollama_reply.json", "Authorization", "", "/api/chat", true},
    {"openai", "chat_completion.json", "Authorization", "Bearer sk-test", "/v1/chat/completions", false},
    {"openai-compatible", "chat_completion.json", "Authorization", "Bearer sk-test", "/v1/chat/completions", false},
    {"azure", "chat_completion.json", "api-key", "sk-test", "/openai/deployments/model-x/chat/completions", true},
    {"deepseek", "chat_completion.json", "Authorization", "Bearer sk-test", "/chat/completions", false},
    {"groq", "chat_completion.json", "Authorization", "Bearer sk-test", "/chat/completions", false},
    {"mistral", "chat_completion.json", "Authorization", "Bearer sk-test", "/chat/completions", true},
    {"perplexity", "chat_completion.json", "Authorization", "Bearer sk-test", "/chat/completions", false},
    {"xai", "chat_completion.json", "Authorization", "Bearer sk-test", "/v1/chat/completions", false},
};

INSTANTIATE_TEST_SUITE_P(Builtin, BuiltinClassTest, ::testing::ValuesIn(kBuiltinCases),
                         [](const auto& info) {
                           std::string n = info.param.cls;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST(ClassesTest, AzureTakesTheDeploymentFromTheModelAndTheVersionFromOptions) {
  RegisterBuiltinClasses();
  FakeHttpServer srv;
  srv.Default({.body = base::testsupport::ReadGoldenFile("vantry/runtime/testdata/chat_completion.json")});
  base::Context ctx = base::Context::Background();
  auto azure = GetClass("azure");
  ASSERT_TRUE(azure);
  for (const auto& [options, version] :
       std::vector<std::pair<AnyMap, std::string>>{{{{"api_version", "2024-06-01"}}, "2024-06-01"},
                                                   {{{"api_version", 7}}, "2024-02-01"},
                                                   {{}, "2024-02-01"}}) {
    SCOPED_TRACE(version);
    auto set = azure->New(ctx, {.base_url = srv.url(), .auth = {.api_key = "k"}, .options = options},
                          {.id = "gpt-deploy"});
    ASSERT_TRUE(set.ok()) << set.error().message();
    auto resp = set->chat->Chat(ctx, {.model = "gpt-deploy", .messages = {{.role = chat::RoleUser, .content = "hi"}}});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    const auto req = srv.Requests().back();
    EXPECT_EQ(req.path, "/openai/deployments/gpt-deploy/chat/completions");
    EXPECT_EQ(req.query, "api-version=" + version);
  }
  auto noDeployment = azure->New(ctx, {.base_url = srv.url(), .auth = {.api_key = "k"}}, {});
  ASSERT_FALSE(noDeployment.ok());
  EXPECT_TRUE(noDeployment.error().message().starts_with("runtime/azure: azure: Deployment is required"));
}

TEST(ClassesTest, KeylessProvidersBuildOnlyForKeylessAdapters) {
  RegisterBuiltinClasses();
  base::Context ctx = base::Context::Background();
  ProviderConfig none{.id = "p", .auth = {.type = "none"}};
  auto ollama = GetClass("ollama")->New(ctx, none, {.id = "m"});
  ASSERT_TRUE(ollama.ok());
  EXPECT_TRUE(ollama->Has(kCapabilityChat));
  auto anthropic = GetClass("anthropic")->New(ctx, none, {.id = "m"});
  ASSERT_FALSE(anthropic.ok());
  EXPECT_TRUE(anthropic.error().message().starts_with("runtime/anthropic: anthropic: APIKey is required"))
      << anthropic.error().message();
  EXPECT_TRUE(base::Is(anthropic.error(), chat::ErrInvalidRequest));
  auto gemini = GetClass("gemini")->New(ctx, none, {.id = "m"});
  ASSERT_FALSE(gemini.ok());
  EXPECT_TRUE(base::Is(gemini.error(), chat::ErrAuthFailed));
}

TEST(ClassesTest, OpenAICompatibleNeedsATokenUnlessTheTypeIsNone) {
  RegisterBuiltinClasses();
  base::Context ctx = base::Context::Background();
  auto cls = GetClass("openai-compatible");
  ASSERT_TRUE(cls);
  auto none = cls->New(ctx, {.id = "local", .base_url = "http://127.0.0.1:1", .auth = {.type = "none"}}, {});
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->Has(kCapabilityChat));

  setenv("VANTRY_TEST_COMPAT_BLANK", " ", 1);
  auto blankVar = cls->New(ctx, {.id = "local", .auth = {.type = "api_key", .api_key_env = "VANTRY_TEST_COMPAT_BLANK"}}, {});
  unsetenv("VANTRY_TEST_COMPAT_BLANK");
  ASSERT_FALSE(blankVar.ok());
  EXPECT_EQ(blankVar.error().message(), "api_key environment variable VANTRY_TEST_COMPAT_BLANK is not set");

  // A resolver that yields a blank token (here a registered test type).
  class blank final : public AuthResolver {
   public:
    base::Result<AuthResult> Resolve(const base::Context&, const ProviderConfig&) override { return AuthResult{}; }
  };
  RegisterAuthResolver("test_blank", std::make_shared<blank>());
  auto noToken = cls->New(ctx, {.id = "local", .auth = {.type = "test_blank"}}, {});
  ASSERT_FALSE(noToken.ok());
  EXPECT_EQ(noToken.error().message(), "runtime/: no bearer token resolved for provider \"local\"");
}

}  // namespace
}  // namespace vantry::runtime
