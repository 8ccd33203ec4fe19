// The built-in provider classes, one per vendor adapter, and
// "openai-compatible".
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "vantry/runtime/runtime_internal.h"

#include "vantry/provider/anthropic/anthropic.h"
#include "vantry/provider/azure/azure.h"
#include "vantry/provider/cohere/cohere.h"
#include "vantry/provider/deepseek/deepseek.h"
#include "vantry/provider/gemini/gemini.h"
#include "vantry/provider/groq/groq.h"
#include "vantry/provider/mistral/mistral.h"
#include "vantry/provider/ollama/ollama.h"
#include "vantry/provider/openai/openai.h"
#include "vantry/provider/perplexity/perplexity.h"
#include "vantry/provider/xai/xai.h"

namespace vantry::runtime {
namespace {

using Caps = std::vector<Capability>;

// The adapters whose Config is {api_key, base_url, http_client}.
template <typename Config, typename NewFn>
chatBuilder keyedChat(NewFn fn) {
  // fn is captured by value, so the builder stays usable after keyedChat has returned. Token, URL
  // and client come from the arguments of each call, so nothing carries over from one adapter to
  // the next.
  return [fn](const adapterArgs& a) {
    return asChat(fn(Config{.api_key = a.token, .base_url = a.base_url, .http_client = a.client}));
  };
}

// A chat-and-embed adapter: one object, shared by both members of the set.
template <typename T>
base::Result<builtAdapter> asSet(base::Result<std::unique_ptr<T>> r) {
  if (!r.ok()) return r.error();
  // Ownership moves from the unique_ptr to a shared count, so the adapter lives until both chat
  // and embed have let go of it.
  std::shared_ptr<T> adapter(std::move(*r));
  return builtAdapter{.chat = adapter, .embed = adapter};
}

// Takes the same three settings as keyedChat, but for adapters that also embed, so the result goes
// through asSet. Config must be named at the call, since it cannot be deduced from the function
// passed in.
template <typename Config, typename NewFn>
setBuilder keyedSet(NewFn fn) {
  return [fn](const adapterArgs& a) {
    return asSet(fn(Config{.api_key = a.token, .base_url = a.base_url, .http_client = a.client}));
  };
}

// Drives the openai adapter against whatever base URL the configuration
// gives; a provider without a key must say so with the type "none".
class openAICompatibleClass final : public ProviderClass {
 public:
  std::string Name() const override { return "openai-compatible"; }
  bool Supports(const Capability& cap) const override { return cap == kCapabilityChat; }
  base::Result<ProviderSet> New(const base::Context& ctx, const ProviderConfig& cfg,
                                const ModelInfo& m) const override {
    base::Result<AuthResult> auth = resolveAuth(ctx, cfg);
    if (!auth.ok()) return auth.error();
    // A blank token passes only when the configured type is exactly "none". An empty type was
    // resolved as api_key and does not count as none. Headers from a resolver do not help here,
    // because only the token is handed to the adapter.
    if (base::TrimSpace(auth->token).empty() && cfg.auth.type != kAuthNone) {
      return base::Error::New(fmt::format("runtime/{}: no bearer token resolved for provider {}",
                                          cfg.class_name, base::Quote(cfg.id)));
    }
    // Worked out once and used twice, so the client is made for the same address that the adapter
    // calls.
    std::string base_url = providerURL(m, cfg.base_url);
    auto chat = asChat(provider::openai::New(
        {.api_key = auth->token, .base_url = base_url, .http_client = httpClient(cfg, base_url)}));
    if (!chat.ok()) return base::Errorf("runtime/{}: {}", cfg.class_name, base::W{chat.error()});
    return ProviderSet{.chat = std::move(*chat)};
  }
};

}  // namespace

// Builds a new list at each call. An entry made with add fills exactly one of the two builder
// slots and leaves the other null: chat-only adapters use the first, those that also embed the
// second. The capability list must agree with the slot, so adding embedding to a vendor means
// changing both.
std::vector<std::shared_ptr<ProviderClass>> builtinClasses() {
  std::vector<std::shared_ptr<ProviderClass>> out;
  const Caps chat = {kCapabilityChat};
  const Caps chatEmbed = {kCapabilityChat, kCapabilityEmbed};
  // Holds a reference to the local list, so it must not be used after this function returns.
  auto add = [&out](std::string name, Caps caps, chatBuilder c, setBuilder s) {
    out.push_back(std::make_shared<simpleClass>(std::move(name), std::move(caps), std::move(c), std::move(s)));
  };
  // Added directly, since this class resolves the credentials itself and has to see the auth type
  // to accept a missing token.
  out.push_back(std::make_shared<openAICompatibleClass>());
  add("anthropic", chat, keyedChat<provider::anthropic::Config>(&provider::anthropic::New), nullptr);
  // The deployment is the model id of the reference; the API version comes
  // from the provider option "api_version" when it is a text.
  add("azure", chatEmbed, nullptr, [](const adapterArgs& a) -> base::Result<builtAdapter> {
    // Stays empty when the option is missing or is not a string: a number such as 7 is passed over
    // without an error, and the adapter receives an empty version.
    std::string version;
    auto it = a.cfg.options.find("api_version");
    if (it != a.cfg.options.end() && it->second.is_string()) version = it->second.get<std::string>();
    return asSet(provider::azure::New({.api_key = a.token,
                                       .endpoint = a.base_url,
                                       .deployment = a.model.id,
                                       .api_version = version,
                                       .http_client = a.client}));
  });
  add("cohere", chatEmbed, nullptr, keyedSet<provider::cohere::Config>(&provider::cohere::New));
  add("deepseek", chat, keyedChat<provider::deepseek::Config>(&provider::deepseek::New), nullptr);
  add("gemini", chatEmbed, nullptr, keyedSet<provider::gemini::Config>(&provider::gemini::New));
  add("groq", chat, keyedChat<provider::groq::Config>(&provider::groq::New), nullptr);
  add("mistral", chatEmbed, nullptr, keyedSet<provider::mistral::Config>(&provider::mistral::New));
  // Not built with keyedSet, because this configuration takes no key; a token in the arguments is
  // not passed on. The explicit Result gives asSet a type from which it can deduce T.
  add("ollama", chatEmbed, nullptr, [](const adapterArgs& a) {
    return asSet(base::Result<std::unique_ptr<provider::ollama::Provider>>(
        provider::ollama::New({.base_url = a.base_url, .http_client = a.client})));
  });
  // The same adapter that openai-compatible drives, here built by the common path from the
  // prepared token, URL and client.
  add("openai", chat, keyedChat<provider::openai::Config>(&provider::openai::New), nullptr);
  add("perplexity", chat, keyedChat<provider::perplexity::Config>(&provider::perplexity::New), nullptr);
  add("xai", chat, keyedChat<provider::xai::Config>(&provider::xai::New), nullptr);
  return out;
}

}  // namespace vantry::runtime
