/*
 * Keeps the process-wide table of provider classes and implements the common class behind them. A
 * caller registers classes, looks one up by name, and calls New, which resolves the credential,
 * picks the base URL, prepares an HTTP client and passes all of it to the class's builder
 * function. The table is guarded by a reader-writer lock, while New works without that lock.
 * Classes have to be registered before a lookup can find them.
 */
#include "vantry/runtime/classes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "vantry/runtime/runtime_internal.h"
#include "vantry/runtime/oauth.h"

namespace vantry::runtime {
namespace {

struct ClassTable {
  std::shared_mutex classMu;
  std::map<std::string, std::shared_ptr<ProviderClass>> classRegistry;
};

// Allocated once and never freed, so the table stays usable while other static objects are being
// destroyed at exit. The language makes the first initialisation thread-safe.
ClassTable& classTable() {
  static ClassTable* table = new ClassTable();
  return *table;
}

[[noreturn]] void fault(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

bool ProviderSet::Has(const Capability& cap) const {
  if (cap == kCapabilityChat) return chat != nullptr;
  if (cap == kCapabilityEmbed) return embed != nullptr;
  return false;
}

void RegisterClass(std::shared_ptr<ProviderClass> cls) {
  if (!cls) fault("runtime: RegisterClass called with nil ProviderClass");
  // The name is read before the lock is taken, so no class code runs while the table is locked.
  std::string name = cls->Name();
  if (name.empty()) fault("runtime: RegisterClass called with empty class name");
  ClassTable& t = classTable();
  std::unique_lock lock(t.classMu);
  // try_emplace leaves the table untouched when the name exists; the rejected class is then
  // released with the caller's argument.
  t.classRegistry.try_emplace(std::move(name), std::move(cls));
}

void MustRegisterClass(std::shared_ptr<ProviderClass> cls) { RegisterClass(std::move(cls)); }

std::shared_ptr<ProviderClass> GetClass(const std::string& name) {
  ClassTable& t = classTable();
  std::shared_lock lock(t.classMu);
  auto it = t.classRegistry.find(name);
  return it == t.classRegistry.end() ? nullptr : it->second;
}

void RegisterBuiltinClasses() {
  RegisterAuthResolver(kAuthOAuthPKCE, std::make_shared<OAuthPKCEResolver>());
  for (auto& cls : builtinClasses()) RegisterClass(std::move(cls));
}

const std::map<std::string, std::string>& NPMClassMapping() {
  static const auto* mapping = new std::map<std::string, std::string>{
      {"@ai-sdk/openai", "openai"},         {"@ai-sdk/anthropic", "anthropic"},
      {"@ai-sdk/azure", "azure"},           {"@ai-sdk/cohere", "cohere"},
      {"@ai-sdk/deepseek", "deepseek"},     {"@ai-sdk/gemini", "gemini"},
      {"@ai-sdk/groq", "groq"},             {"@ai-sdk/mistral", "mistral"},
      {"@ai-sdk/ollama", "ollama"},         {"@ai-sdk/perplexity", "perplexity"},
      {"@ai-sdk/xai", "xai"},               {"@ai-sdk/openai-compatible", "openai-compatible"},
  };
  return *mapping;
}

// The model's own URL wins over the provider's, and a value of blanks only counts as absent. With
// both absent the result is empty, not an error.
std::string providerURL(const ModelInfo& m, std::string_view base_url) {
  if (!base::TrimSpace(m.url).empty()) return trimTrailingSlashes(m.url);
  if (!base::TrimSpace(base_url).empty()) return trimTrailingSlashes(base_url);
  return "";
}

base::HttpClient httpClient(const ProviderConfig& cfg, std::string_view url) {
  // Clamped to half the clock's range: the milliseconds must fit in
  // nanoseconds, and the client adds the time-out to the current time.
  constexpr std::int64_t kMaxTimeoutMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::duration::max()).count() / 2;
  // The configured value is in milliseconds: 1500 gives 1.5 seconds, while 0 or a negative value
  // gives the default of 300 seconds.
  base::Duration timeout = cfg.timeout > 0
                               ? base::Duration(std::chrono::milliseconds(std::min(cfg.timeout, kMaxTimeoutMs)))
                               : base::Duration(std::chrono::seconds(300));
  return base::SharedHttpClient(url, {.timeout = timeout});
}

bool simpleClass::Supports(const Capability& cap) const {
  return std::find(caps_.begin(), caps_.end(), cap) != caps_.end();
}

base::Result<ProviderSet> simpleClass::New(const base::Context& ctx, const ProviderConfig& cfg,
                                           const ModelInfo& m) const {
  base::Result<AuthResult> auth = resolveAuth(ctx, cfg);
  // Credentials come first, so a failure here returns before a client or adapter is built, and
  // without the class name in front.
  if (!auth.ok()) return auth.error();
  std::string base_url = providerURL(m, cfg.base_url);
  adapterArgs args{.token = auth->token,
                   .base_url = base_url,
                   .client = httpClient(cfg, base_url),
                   .cfg = cfg,
                   .model = m};
  // A class with the general builder uses it and never reaches the chat-only one.
  if (build_) {
    base::Result<builtAdapter> a = build_(args);
    if (!a.ok()) return base::Errorf("runtime/{}: {}", name_, base::W{a.error()});
    ProviderSet set;
    // An adapter may fill both members, but only those the class declares in its capabilities are
    // handed on. This keeps Has on the result in line with Supports.
    if (Supports(kCapabilityChat)) set.chat = a->chat;
    if (Supports(kCapabilityEmbed)) set.embed = a->embed;
    return set;
  }
  if (buildChat_) {
    base::Result<std::shared_ptr<chat::Provider>> a = buildChat_(args);
    if (!a.ok()) return base::Errorf("runtime/{}: {}", name_, base::W{a.error()});
    return ProviderSet{.chat = std::move(*a)};
  }
  // A class without a builder succeeds with an empty set, so callers must test the member they
  // need before using it.
  return ProviderSet{};
}

}  // namespace vantry::runtime
