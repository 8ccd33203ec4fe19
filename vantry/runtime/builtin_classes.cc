// The built-in provider classes, one per vendor adapter, and
// "openai-compatible". Each adapter's class is compiled in when its adapter
// library is part of the build (VANTRY_RUNTIME_HAVE_<VENDOR>).
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "vantry/runtime/internal.h"

#ifdef VANTRY_RUNTIME_HAVE_ANTHROPIC
#include "vantry/provider/anthropic/anthropic.h"
#endif
#ifdef VANTRY_RUNTIME_HAVE_AZURE
#include "vantry/provider/azure/azure.h"
#endif
#ifdef VANTRY_RUNTIME_HAVE_COHERE
#include "vantry/provider/cohere/cohere.h"
#endif
#ifdef VANTRY_RUNTIME_HAVE_DEEPSEEK
#include "vantry/provider/deepseek/deepseek.h"
#endif
#ifdef VANTRY_RUNTIME_HAVE_GEMINI
#include "vantry/provider/gemini/gemini.h"
#endif
#ifdef VANTRY_RUNTIME_HAVE_GROQ
#include "vantry/provider/groq/groq.h"
#endif
#ifdef VANTRY_RUNTIME_HAVE_MISTRAL
#include "vantry/provider/mistral/mistral.h"
#endif
#ifdef VANTRY_RUNTIME_HAVE_OLLAMA
#include "vantry/provider/ollama/ollama.h"
#endif
#ifdef VANTRY_RUNTIME_HAVE_OPENAI
#include "vantry/provider/openai/openai.h"
#endif
#ifdef VANTRY_RUNTIME_HAVE_PERPLEXITY
#include "vantry/provider/perplexity/perplexity.h"
#endif
#ifdef VANTRY_RUNTIME_HAVE_XAI
#include "vantry/provider/xai/xai.h"
#endif

namespace vantry::runtime {
namespace {

using Caps = std::vector<Capability>;

// The adapters whose Config is {api_key, base_url, http_client}.
template <typename Config, typename NewFn>
chatBuilder keyedChat(NewFn fn) {
  return [fn](const adapterArgs& a) {
    return asChat(fn(Config{.api_key = a.token, .base_url = a.base_url, .http_client = a.client}));
  };
}

// A chat-and-embed adapter; its embedding side joins once the embedding
// contract exists, until then the set's embed member stays empty.
template <typename Config, typename NewFn>
setBuilder keyedSet(NewFn fn) {
  return [fn](const adapterArgs& a) -> base::Result<builtAdapter> {
    auto chat = asChat(fn(Config{.api_key = a.token, .base_url = a.base_url, .http_client = a.client}));
    if (!chat.ok()) return chat.error();
    return builtAdapter{.chat = std::move(*chat)};
  };
}

#ifdef VANTRY_RUNTIME_HAVE_OPENAI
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
    if (base::TrimSpace(auth->token).empty() && cfg.auth.type != kAuthNone) {
      return base::Error::New(fmt::format("runtime/{}: no bearer token resolved for provider {}",
                                          cfg.class_name, base::Quote(cfg.id)));
    }
    auto chat = asChat(provider::openai::New(
        {.api_key = auth->token, .base_url = providerURL(m, cfg.base_url), .http_client = httpClient(cfg)}));
    if (!chat.ok()) return base::Errorf("runtime/{}: {}", cfg.class_name, base::W{chat.error()});
    return ProviderSet{.chat = std::move(*chat)};
  }
};
#endif

}  // namespace

std::vector<std::shared_ptr<ProviderClass>> builtinClasses() {
  std::vector<std::shared_ptr<ProviderClass>> out;
  [[maybe_unused]] const Caps chat = {kCapabilityChat};
  [[maybe_unused]] const Caps chatEmbed = {kCapabilityChat, kCapabilityEmbed};
  [[maybe_unused]] auto add = [&out](std::string name, Caps caps, chatBuilder c, setBuilder s) {
    out.push_back(std::make_shared<simpleClass>(std::move(name), std::move(caps), std::move(c), std::move(s)));
  };
#ifdef VANTRY_RUNTIME_HAVE_OPENAI
  out.push_back(std::make_shared<openAICompatibleClass>());
#endif
#ifdef VANTRY_RUNTIME_HAVE_ANTHROPIC
  add("anthropic", chat, keyedChat<provider::anthropic::Config>(&provider::anthropic::New), nullptr);
#endif
#ifdef VANTRY_RUNTIME_HAVE_AZURE
  // The deployment is the model id of the reference; the API version comes
  // from the provider option "api_version" when it is a text.
  add("azure", chatEmbed, nullptr, [](const adapterArgs& a) -> base::Result<builtAdapter> {
    std::string version;
    auto it = a.cfg.options.find("api_version");
    if (it != a.cfg.options.end() && it->second.is_string()) version = it->second.get<std::string>();
    auto chat = asChat(provider::azure::New({.api_key = a.token,
                                             .endpoint = a.base_url,
                                             .deployment = a.model.id,
                                             .api_version = version,
                                             .http_client = a.client}));
    if (!chat.ok()) return chat.error();
    return builtAdapter{.chat = std::move(*chat)};
  });
#endif
#ifdef VANTRY_RUNTIME_HAVE_COHERE
  add("cohere", chatEmbed, nullptr, keyedSet<provider::cohere::Config>(&provider::cohere::New));
#endif
#ifdef VANTRY_RUNTIME_HAVE_DEEPSEEK
  add("deepseek", chat, keyedChat<provider::deepseek::Config>(&provider::deepseek::New), nullptr);
#endif
#ifdef VANTRY_RUNTIME_HAVE_GEMINI
  add("gemini", chatEmbed, nullptr, keyedSet<provider::gemini::Config>(&provider::gemini::New));
#endif
#ifdef VANTRY_RUNTIME_HAVE_GROQ
  add("groq", chat, keyedChat<provider::groq::Config>(&provider::groq::New), nullptr);
#endif
#ifdef VANTRY_RUNTIME_HAVE_MISTRAL
  add("mistral", chatEmbed, nullptr, keyedSet<provider::mistral::Config>(&provider::mistral::New));
#endif
#ifdef VANTRY_RUNTIME_HAVE_OLLAMA
  add("ollama", chatEmbed, nullptr, [](const adapterArgs& a) -> base::Result<builtAdapter> {
    auto chat = asChat(base::Result<std::unique_ptr<provider::ollama::Provider>>(
        provider::ollama::New({.base_url = a.base_url, .http_client = a.client})));
    if (!chat.ok()) return chat.error();
    return builtAdapter{.chat = std::move(*chat)};
  });
#endif
#ifdef VANTRY_RUNTIME_HAVE_OPENAI
  add("openai", chat, keyedChat<provider::openai::Config>(&provider::openai::New), nullptr);
#endif
#ifdef VANTRY_RUNTIME_HAVE_PERPLEXITY
  add("perplexity", chat, keyedChat<provider::perplexity::Config>(&provider::perplexity::New), nullptr);
#endif
#ifdef VANTRY_RUNTIME_HAVE_XAI
  add("xai", chat, keyedChat<provider::xai::Config>(&provider::xai::New), nullptr);
#endif
  return out;
}

}  // namespace vantry::runtime
