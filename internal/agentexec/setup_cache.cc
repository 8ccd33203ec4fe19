#include "internal/agentexec/setup_cache.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/text.h"
#include "internal/agentexec/handler.h"

namespace ostrel::agentexec {

namespace runtime = vantry::runtime;

namespace {

// The vendor classes the runtime registers itself. Each builds its adapter
// from the provider's configuration, the model and the key, so an adapter
// kept from an earlier message is the one a new build would give. A class the
// program registers may hand out anything, and is built anew every time.
constexpr std::array<std::string_view, 12> kBuiltinClasses = {
    "openai-compatible", "anthropic", "azure", "cohere", "deepseek", "gemini",
    "groq",              "mistral",   "ollama", "openai", "perplexity", "xai",
};

bool Keepable(const std::map<std::string, Provider>& providers) {
  return std::all_of(providers.begin(), providers.end(), [](const auto& entry) {
    std::string_view cls = base::TrimSpace(entry.second.class_name);
    // An empty class is the runtime's default, the first of the list.
    return cls.empty() || std::find(kBuiltinClasses.begin(), kBuiltinClasses.end(), cls) != kBuiltinClasses.end();
  });
}

// Each provider's credentials resolved through `rt`, as a resolution of that
// provider would resolve them, in map order; none when any of them fails.
std::optional<std::vector<std::string>> ResolveKeys(const runtime::Runtime& rt,
                                                    const std::map<std::string, Provider>& providers) {
  const base::Context bg = base::Context::Background();
  std::vector<std::string> keys;
  keys.reserve(providers.size());
  for (const auto& [id, p] : providers) {
    base::Result<runtime::AuthResult> auth = rt.ResolveAuth(bg, id);
    // Extra headers come from no resolver the runtime has for these maps;
    // a result with any is not compared, so not kept.
    if (!auth.ok() || !auth->headers.empty()) return std::nullopt;
    keys.push_back(std::move(auth->token));
  }
  return keys;
}

}  // namespace

std::shared_ptr<runtime::Runtime> RuntimeCache::Get(const std::map<std::string, Provider>& providers) {
  if (providers.empty()) return nullptr;
  if (!Keepable(providers)) return NewRuntime(providers);

  std::shared_ptr<runtime::Runtime> kept;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.providers == providers; });
    if (it != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, it);
      kept = it->runtime;
    }
  }
  // The checks run outside the lock and for every message, kept or not.
  if (kept) {
    std::optional<std::vector<std::string>> keys = ResolveKeys(*kept, providers);
    if (!keys) return NewRuntime(providers);
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.runtime == kept; });
    if (it != entries_.end() && it->keys == *keys && it->uses < max_uses_) {
      ++it->uses;
      return kept;
    }
  }

  std::shared_ptr<runtime::Runtime> fresh = NewRuntime(providers);
  std::optional<std::vector<std::string>> keys = ResolveKeys(*fresh, providers);
  if (!keys) return fresh;
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.providers == providers; });
  if (capacity_ == 0) return fresh;
  entries_.push_front(Entry{.providers = providers, .runtime = fresh, .keys = std::move(*keys), .uses = 1});
  while (entries_.size() > capacity_) entries_.pop_back();
  return fresh;
}

std::size_t RuntimeCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

RuntimeCache& sharedRuntimes() {
  // A handful of provider maps serve a worker; 256 messages per runtime bound
  // the adapters one gathers.
  static RuntimeCache* cache = new RuntimeCache(8, 256);
  return *cache;
}

}  // namespace ostrel::agentexec
