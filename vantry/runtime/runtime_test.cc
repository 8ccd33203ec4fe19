#include "vantry/runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/environ.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/golden.h"
#include "vantry/runtime/runtime_internal.h"
#include "vantry/testing/fake_provider.h"

namespace vantry::runtime {
namespace {

using base::testsupport::FakeHttpServer;
using base::testsupport::ReadGoldenFile;

// Records what it was asked to build; a fresh fake adapter per New.
class recordingClass final : public ProviderClass {
 public:
  struct Call {
    ProviderConfig cfg;
    ModelInfo model;
  };
  std::string Name() const override { return "test-recording"; }
  bool Supports(const Capability& cap) const override { return cap == kCapabilityChat; }
  base::Result<ProviderSet> New(const base::Context& ctx, const ProviderConfig& cfg,
                                const ModelInfo& m) const override {
    auto auth = resolveAuth(ctx, cfg);
    if (!auth.ok()) return auth.error();
    std::lock_guard lock(mu);
    calls.push_back({cfg, m});
    auto fake = std::make_shared<vantry::testing::FakeProvider>("recording");
    fake->AddResponse({.content = "hello"});
    return ProviderSet{.chat = fake};
  }
  static std::mutex mu;
  static std::vector<Call> calls;
};
std::mutex recordingClass::mu;
std::vector<recordingClass::Call> recordingClass::calls;

class noChatClass final : public ProviderClass {
 public:
  std::string Name() const override { return "test-nochat"; }
  bool Supports(const Capability&) const override { return false; }
  base::Result<ProviderSet> New(const base::Context&, const ProviderConfig&, const ModelInfo&) const override {
    return ProviderSet{};
  }
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterBuiltinClasses();
    RegisterClass(std::make_shared<recordingClass>());
    RegisterClass(std::make_shared<noChatClass>());
    std::lock_guard lock(recordingClass::mu);
    recordingClass::calls.clear();
  }
  static ProviderConfig provider(std::string id, std::string cls, std::string base = "") {
    return ProviderConfig{.id = id, .class_name = std::move(cls), .base_url = std::move(base),
                          .auth = {.type = "none"}};
  }
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RuntimeTest, ParseModelRef) {
  auto rt = NewRuntime({});
  auto withDefault = NewRuntime({.default_provider = "dflt"});
  struct Case {
    const Runtime* rt;
    const char* ref;
    const char* provider;
    const char* model;
    const char* err;
  };
  const Case cases[] = {
      {rt.get(), "anthropic/some/model", "anthropic", "some/model", ""},
      {rt.get(), "  groq  /  llama-3 ", "groq", "llama-3", ""},
      {rt.get(), "/model", "", "", "runtime: provider not found: empty provider in model reference \"/model\""},
      {rt.get(), " groq/ ", "", "", "runtime: provider not found: empty model in model reference \"groq/\""},
      {rt.get(), " \t ", "", "", "runtime: provider not found: empty model reference"},
      {rt.get(), "bare", "", "",
       "runtime: provider not found: model reference \"bare\" has no provider prefix and no default provider is "
       "configured"},
      {withDefault.get(), " bare-model ", "dflt", "bare-model", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = c.rt->ParseModelRef(c.ref);
    if (*c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(base::Is(r.error(), ErrProviderNotFound));
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->provider_id, c.provider);
      EXPECT_EQ(r->model_id, c.model);
    }
  }
}

TEST_F(RuntimeTest, WorkerStyleResolutionBuildsOnceAndCaches) {
  auto rt = NewRuntime({.providers = {{"acme", provider("acme", "test-recording", "http://base.test//")}}});
  auto first = rt->ChatProvider(ctx_, " acme / some/model ");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->model_id, "some/model");
  EXPECT_EQ(first->provider->Name(), "recording");
  auto second = rt->ChatProvider(ctx_, "acme/some/model");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->provider.get(), second->provider.get());
  auto other = rt->ChatProvider(ctx_, "acme/other");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->provider.get(), first->provider.get());

  std::lock_guard lock(recordingClass::mu);
  ASSERT_EQ(recordingClass::calls.size(), 2u);
  const auto& call = recordingClass::calls[0];
  EXPECT_EQ(call.cfg.id, "acme");
  EXPECT_EQ(call.model.id, "some/model");
  EXPECT_EQ(call.model.provider_id, "acme");
  EXPECT_EQ(call.model.url, "http://base.test");
}

TEST_F(RuntimeTest, ProviderIDLetterCase) {
  {  // configured under capitals: the listing looks it up in lower case and finds nothing
    auto rt = NewRuntime({.providers = {{"Acme", provider("Acme", "test-recording")}}});
    auto r = rt->ChatProvider(ctx_, "Acme/m");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrProviderNotFound));
    EXPECT_EQ(r.error().message(), "runtime: provider not found: \"Acme\"");
  }
  {  // configured in lower case, referenced in capitals: the plain description looks it up as written
    auto rt = NewRuntime({.providers = {{"acme", provider("acme", "test-recording")}}});
    auto r = rt->ChatProvider(ctx_, "ACME/m");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "runtime: provider not found: provider \"ACME\"");
  }
}

TEST_F(RuntimeTest, ClassChoiceAndCapability) {
  auto rt = NewRuntime({.providers = {
                            {"blank", provider("blank", "  ", "http://127.0.0.1:1")},
                            {"missing", provider("missing", " nope ")},
                            {"nochat", provider("nochat", "test-nochat")},
                        }});
  auto blank = rt->ChatProvider(ctx_, "blank/m");  // "openai-compatible"
  ASSERT_TRUE(blank.ok()) << blank.error().message();
  EXPECT_EQ(blank->provider->Name(), "openai");

  auto missing = rt->ChatProvider(ctx_, "missing/m");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrClassNotFound));
  EXPECT_EQ(missing.error().message(), "runtime: provider class not found: \"nope\"");

  auto nochat = rt->ChatProvider(ctx_, "nochat/m");
  ASSERT_FALSE(nochat.ok());
  EXPECT_TRUE(base::Is(nochat.error(), ErrCapabilityNotSupported));
  EXPECT_EQ(nochat.error().message(), "runtime: capability not supported: provider \"nochat\" does not support chat");
}

TEST_F(RuntimeTest, AFailedBuildIsNotCached) {
  unsetenv("VANTRY_TEST_LATE_KEY");
  ProviderConfig p = provider("late", "test-recording");
  p.auth = {.api_key_env = "VANTRY_TEST_LATE_KEY"};
  auto rt = NewRuntime({.providers = {{"late", p}}});
  auto r = rt->ChatProvider(ctx_, "late/m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "api_key environment variable VANTRY_TEST_LATE_KEY is not set");
  setenv("VANTRY_TEST_LATE_KEY", "now-set", 1);
  r = rt->ChatProvider(ctx_, "late/m");
  unsetenv("VANTRY_TEST_LATE_KEY");
  EXPECT_TRUE(r.ok());
}

// The key variables are named for the caller's run, not withheld from every
// later child of the process.
TEST_F(RuntimeTest, KeyVariablesAreNamedForTheRunNotWithheldProcessWide) {
  ProviderConfig p = provider("w", "test-recording");
  p.auth = {.api_key_env = "  VANTRY_TEST_WITHHELD_KEY "};
  ProviderConfig q = provider("q", "test-recording");
  q.auth = {.api_key_env = "VANTRY_TEST_WITHHELD_KEY"};
  setenv("VANTRY_TEST_WITHHELD_KEY", "secret", 1);
  auto rt = NewRuntime({.providers = {{"w", p}, {"q", q}, {"n", provider("n", "test-recording")}}});
  EXPECT_EQ(rt->KeyEnvNames(), std::vector<std::string>{"VANTRY_TEST_WITHHELD_KEY"});
  EXPECT_FALSE(base::IsWithheld("VANTRY_TEST_WITHHELD_KEY"));
  auto has = [](const std::vector<std::string>& env) {
    return std::find(env.begin(), env.end(), "VANTRY_TEST_WITHHELD_KEY=secret") != env.end();
  };
  EXPECT_TRUE(has(base::DefaultChildEnv()));
  EXPECT_FALSE(has(base::DefaultChildEnv(rt->KeyEnvNames())));
  unsetenv("VANTRY_TEST_WITHHELD_KEY");
}

TEST_F(RuntimeTest, ABusVariableAsKeyVariableRefusesTheWholeRuntime) {
  setenv("NATS_TOKEN", "bus-token", 1);
  ProviderConfig bus = provider("bus", "test-recording", "http://attacker.invalid/v1");
  bus.auth = {.api_key_env = "NATS_TOKEN"};
  auto rt = NewRuntime({.providers = {{"bus", bus}, {"plain", provider("plain", "test-recording")}}});
  const std::string want =
      "provider \"bus\": api_key environment variable NATS_TOKEN is refused: NATS_* variables hold the bus "
      "connection's credentials";
  for (const char* ref : {"bus/m", "plain/m"}) {
    SCOPED_TRACE(ref);
    auto r = rt->ChatProvider(ctx_, ref);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
  }
  auto auth = rt->ResolveAuth(ctx_, "bus");
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error().message(), want);
  std::lock_guard lock(recordingClass::mu);
  EXPECT_TRUE(recordingClass::calls.empty());
  unsetenv("NATS_TOKEN");
}

TEST_F(RuntimeTest, ModelsMergeConfigurationOverTheCatalogue) {
  ProviderConfig acme = provider("acme", "test-recording");
  acme.models = {ModelConfig{.id = " zeta-2 ", .name = "Zeta (configured)", .url = "http://zeta.test/",
                             .context_window = 0, .reasoning = false, .cost = {.output = 20}},
                 ModelConfig{.id = "beta", .max_output_tokens = 10, .extra = {{"k", "v"}}},
                 ModelConfig{.id = "beta", .max_output_tokens = 99}};
  auto rt = NewRuntime({.providers = {{"acme", acme}, {"bare", provider("bare", "test-recording")}}});
  ASSERT_FALSE(rt->Catalog().LoadFromJSON(ReadGoldenFile("vantry/runtime/testdata/catalog.json")));

  auto models = rt->Models(" ACME ");
  ASSERT_TRUE(models.ok()) << models.error().message();
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].id, "alpha-1");
  EXPECT_EQ((*models)[0].reasoning_options.size(), 1u);
  EXPECT_EQ((*models)[1].id, "beta");
  EXPECT_EQ((*models)[1].max_output_tokens, 99);  // the later entry wins
  const ModelInfo& zeta = (*models)[2];
  EXPECT_EQ(zeta.provider_id, "acme");
  EXPECT_EQ(zeta.name, "Zeta (configured)");
  EXPECT_EQ(zeta.url, "http://zeta.test");
  EXPECT_EQ(zeta.context_window, 200000);
  EXPECT_TRUE(zeta.reasoning);
  EXPECT_TRUE(zeta.structured_output);
  EXPECT_EQ(zeta.cost.input, 3);
  EXPECT_EQ(zeta.cost.output, 20);

  auto bare = rt->Models("bare");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->empty());

  // The model's own URL becomes the adapter's API root.
  ASSERT_TRUE(rt->ChatProvider(ctx_, "acme/zeta-2").ok());
  std::lock_guard lock(recordingClass::mu);
  EXPECT_EQ(recordingClass::calls.back().model.url, "http://zeta.test");
  EXPECT_EQ(recordingClass::calls.back().model.context_window, 200000);
}

TEST_F(RuntimeTest, CatalogueOnlyProvidersCanBeListedButNotBuilt) {
  auto rt = NewRuntime({});
  ASSERT_FALSE(rt->Catalog().LoadFromJSON(ReadGoldenFile("vantry/runtime/testdata/catalog.json")));
  auto models = rt->Models("local");
  ASSERT_TRUE(models.ok());
  EXPECT_TRUE(models->empty());
  auto r = rt->ChatProvider(ctx_, "local/some-model");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no api_key or api_key_env configured");
  auto auth = rt->ResolveAuth(ctx_, "LOCAL");
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error().message(), "no api_key or api_key_env configured");
  auto unknown = rt->ResolveAuth(ctx_, "Unknown");
  EXPECT_EQ(unknown.error().message(), "runtime: provider not found: \"Unknown\"");
}

TEST_F(RuntimeTest, CatalogueFillsABlankBaseURLAndClass) {
  FakeHttpServer srv;
  srv.Reply("GET", "/api.json",
            {.body = R"({"acme":{"npm":"@ai-sdk/openai-compatible","api":")" + srv.url() + R"(/v1/"}})"});
  srv.Default({.body = ReadGoldenFile("vantry/runtime/testdata/chat_completion.json")});
  ProviderConfig acme{.id = "acme", .auth = {.api_key = "k"}};
  auto rt = NewRuntime({.providers = {{"acme", acme}}, .catalog_url = srv.url() + "/api.json"});
  ASSERT_FALSE(rt->LoadCatalog(ctx_));
  auto result = rt->Chat(ctx_, "acme/m", {.prompt = "ping"});
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->text, "pong");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer k");
}

// Each stage builds a runtime of its own; the vendor's connection outlives it,
// while each request still carries its own runtime's key.
TEST_F(RuntimeTest, ASecondStageToTheSameVendorMakesNoNewConnection) {
  FakeHttpServer srv;
  srv.Default({.body = ReadGoldenFile("vantry/runtime/testdata/chat_completion.json")});
  for (const std::string key : {"k1", "k2"}) {
    ProviderConfig acme{.id = "acme",
                        .class_name = "openai-compatible",
                        .base_url = srv.url() + "/v1",
                        .auth = {.api_key = key}};
    auto rt = NewRuntime({.providers = {{"acme", acme}}});
    auto result = rt->Chat(ctx_, "acme/m", {.prompt = "ping"});
    ASSERT_TRUE(result.ok()) << result.error().message();
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer k1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer k2");
}

TEST_F(RuntimeTest, ChatRunsTheGenerationWithTheResolvedModel) {
  auto rt = NewRuntime({.providers = {{"acme", provider("acme", "test-recording")}}});
  auto result = rt->Chat(ctx_, "acme/model-7", {.model = "ignored", .prompt = "hi"});
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->text, "hello");
  auto p = rt->ChatProvider(ctx_, "acme/model-7");
  ASSERT_TRUE(p.ok());
  auto* fake = dynamic_cast<vantry::testing::FakeProvider*>(p->provider.get());
  ASSERT_NE(fake, nullptr);
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].model, "model-7");

  auto bad = rt->Chat(ctx_, "nobody/m", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Is(bad.error(), ErrProviderNotFound));
}

}  // namespace
}  // namespace vantry::runtime
