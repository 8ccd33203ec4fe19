/*
 * Turns a model reference into a ready chat provider by combining the caller's configuration with
 * a model catalog. A chat call parses the reference, resolves the model's details, then fetches or
 * builds the provider's set of capabilities, which is cached behind a reader/writer lock. Where
 * both sources describe a provider or model, set configuration values win and the catalog fills
 * the gaps. A refusal recorded at construction blocks chat calls and auth resolution, while
 * parsing references and listing models still work. LoadCatalog hands the configured URL and cache
 * path to the catalog before loading it.
 */
#include "vantry/runtime/runtime.h"

#include <algorithm>
#include <mutex>

#include "base/environ.h"
#include "base/text.h"
#include "vantry/runtime/runtime_internal.h"

namespace vantry::runtime {
namespace {

// Last resort when neither the configuration nor the catalog's NPM mapping yields a class name.
constexpr char kDefaultClass[] = "openai-compatible";

// Leaves url and extra at their defaults, because the catalog entry supplies neither here; a
// configured URL can still arrive through the merge below.
ModelInfo catalogToModelInfo(const std::string& provider_id, const CatalogModel& c) {
  return ModelInfo{.id = c.id,
                   .provider_id = provider_id,
                   .name = c.name,
                   .context_window = c.ContextWindow(),
                   .max_output_tokens = c.MaxOutputTokens(),
                   .reasoning = c.reasoning,
                   .reasoning_options = c.reasoning_options,
                   .tool_call = c.tool_call,
                   .structured_output = c.structured,
                   .temperature = c.temperature,
                   .cost = CostConfig{.input = c.cost.input,
                                      .output = c.cost.output,
                                      .cache_read = c.cost.cache_read,
                                      .cache_write = c.cost.cache_write}};
}

ModelInfo configToModelInfo(const std::string& provider_id, const ModelConfig& c) {
  return ModelInfo{.id = c.id,
                   .provider_id = provider_id,
                   .name = c.name,
                   .url = trimTrailingSlashes(c.url),
                   .context_window = c.context_window,
                   .max_output_tokens = c.max_output_tokens,
                   .reasoning = c.reasoning,
                   .tool_call = c.tool_call,
                   .structured_output = c.structured_output,
                   .temperature = c.temperature,
                   .cost = c.cost,
                   .extra = c.extra};
}

// Overlays configured values on a catalog entry, reading blank text and zero numbers as "not set".
// Flags are combined with OR, so configuration can switch a capability on but a false there leaves
// the catalog's true in place.
ModelInfo mergeModelInfoWithConfig(ModelInfo m, const ModelConfig& c) {
  if (!base::TrimSpace(c.name).empty()) m.name = c.name;
  if (!base::TrimSpace(c.url).empty()) m.url = trimTrailingSlashes(c.url);
  if (c.context_window > 0) m.context_window = c.context_window;
  if (c.max_output_tokens > 0) m.max_output_tokens = c.max_output_tokens;
  m.reasoning = m.reasoning || c.reasoning;
  m.tool_call = m.tool_call || c.tool_call;
  m.structured_output = m.structured_output || c.structured_output;
  m.temperature = m.temperature || c.temperature;
  // Each price is overridden on its own: with catalog input 3 and output 15, a config of input 0
  // and output 12 gives 3 and 12. A configured zero therefore cannot make a priced model free.
  if (c.cost.input != 0) m.cost.input = c.cost.input;
  if (c.cost.output != 0) m.cost.output = c.cost.output;
  if (c.cost.cache_read != 0) m.cost.cache_read = c.cost.cache_read;
  if (c.cost.cache_write != 0) m.cost.cache_write = c.cost.cache_write;
  return m;
}

}  // namespace

// Blank names are skipped and a name shared by several providers is listed once, at its first
// position. The linear search keeps the providers' iteration order in the result.
std::vector<std::string> KeyEnvNames(const Config& config) {
  std::vector<std::string> names;
  for (const auto& [id, p] : config.providers) {
    std::string_view env = base::TrimSpace(p.auth.api_key_env);
    if (!env.empty() && std::find(names.begin(), names.end(), env) == names.end()) names.emplace_back(env);
  }
  return names;
}

// Does not fail on a refused key variable: the error is stored in the runtime and returned later
// by ChatProvider and ResolveAuth. If several providers are refused, only the first error met is
// kept, tagged with that provider's id.
std::unique_ptr<Runtime> NewRuntime(Config config) {
  base::Error refusal;
  for (const auto& [id, p] : config.providers) {
    std::string_view env = base::TrimSpace(p.auth.api_key_env);
    if (env.empty()) continue;
    if (base::Error err = refuseKeyEnv(env); err && !refusal) {
      refusal = base::Errorf("provider {}: {}", base::Quote(id), base::W{err});
    }
  }
  // Must run before the next line, which moves config away.
  std::vector<std::string> key_envs = KeyEnvNames(config);
  auto rt = std::unique_ptr<Runtime>(new Runtime(std::move(config)));
  rt->refusal_ = refusal;
  rt->key_env_names_ = std::move(key_envs);
  return rt;
}

Runtime::Runtime(Config config) : catalog_(NewCatalog()), config_(std::move(config)) {}

// Splits at the first slash only, so "a/b/c" gives provider "a" and model "b/c", and model ids may
// contain slashes themselves. Without a slash the whole trimmed text is the model id and the
// configured default provider is used. An empty half on either side of the slash is an error, not
// a cue to use the default.
base::Result<ModelRef> Runtime::ParseModelRef(std::string_view ref) const {
  std::string_view r = base::TrimSpace(ref);
  if (r.empty()) return base::Errorf("{}: empty model reference", base::W{ErrProviderNotFound});
  size_t slash = r.find('/');
  if (slash != std::string_view::npos) {
    std::string_view provider = base::TrimSpace(r.substr(0, slash));
    std::string_view model = base::TrimSpace(r.substr(slash + 1));
    if (provider.empty()) {
      return base::Errorf("{}: empty provider in model reference {}", base::W{ErrProviderNotFound},
                          base::Quote(r));
    }
    if (model.empty()) {
      return base::Errorf("{}: empty model in model reference {}", base::W{ErrProviderNotFound},
                          base::Quote(r));
    }
    return ModelRef{.provider_id = std::string(provider), .model_id = std::string(model)};
  }
  if (!config_.default_provider.empty()) {
    return ModelRef{.provider_id = config_.default_provider, .model_id = std::string(r)};
  }
  return base::Errorf(
      "{}: model reference {} has no provider prefix and no default provider is configured",
      base::W{ErrProviderNotFound}, base::Quote(r));
}

base::Result<ChatProviderResult> Runtime::ChatProvider(const base::Context& ctx, std::string_view ref) {
  if (refusal_) return refusal_;
  base::Result<ModelRef> parsed = ParseModelRef(ref);
  if (!parsed.ok()) return parsed.error();
  base::Result<ModelInfo> m = resolveModel(parsed->provider_id, parsed->model_id);
  if (!m.ok()) return m.error();
  base::Result<ProviderSet> set = providerSetFor(ctx, parsed->provider_id, *m);
  if (!set.ok()) return set.error();
  // A provider set can be built successfully and still lack chat, so this is checked separately
  // from the build error.
  if (!set->chat) {
    return base::Errorf("{}: provider {} does not support chat", base::W{ErrCapabilityNotSupported},
                        base::Quote(parsed->provider_id));
  }
  return ChatProviderResult{.provider = set->chat, .model_id = m->id};
}

base::Result<core::GenerateResult> Runtime::Chat(const base::Context& ctx, std::string_view ref,
                                                 core::GenerateOptions opts) {
  base::Result<ChatProviderResult> p = ChatProvider(ctx, ref);
  if (!p.ok()) return p.error();
  // Overwrites whatever model the caller put in the options; the reference decides.
  opts.model = p->model_id;
  // The raw pointer stays valid because p holds the provider until this call returns.
  return core::GenerateText(ctx, p->provider.get(), opts);
}

base::Result<core::StreamResult> Runtime::ChatStream(const base::Context& ctx, std::string_view ref,
                                                     core::GenerateOptions opts) {
  base::Result<ChatProviderResult> p = ChatProvider(ctx, ref);
  if (!p.ok()) return p.error();
  opts.model = p->model_id;
  return core::StreamText(ctx, p->provider, std::move(opts));
}

// Looks for an exact id among the provider's listed models. An id that isn't listed is still
// accepted if the provider is known, so new models can be used before the catalog has them; the
// result then carries only ids and the configured base URL, with limits, prices and flags left at
// their defaults.
base::Result<ModelInfo> Runtime::resolveModel(std::string_view provider_id,
                                              std::string_view model_id) const {
  base::Result<std::vector<ModelInfo>> models = Models(provider_id);
  if (!models.ok()) return models.error();
  for (const ModelInfo& m : *models) {
    if (m.id == model_id) return m;
  }
  std::optional<ProviderConfig> configured = config_.ProviderByID(std::string(provider_id));
  if (configured || catalog_->Provider(provider_id)) {
    return ModelInfo{.id = std::string(model_id),
                     .provider_id = std::string(provider_id),
                     .url = configured ? trimTrailingSlashes(configured->base_url) : std::string()};
  }
  return base::Errorf("{}: provider {}", base::W{ErrProviderNotFound}, base::Quote(provider_id));
}

// Returns the cached set for this provider, model and URL, or builds and caches one. Failures are
// not cached, so a later call tries again.
base::Result<ProviderSet> Runtime::providerSetFor(const base::Context& ctx, std::string_view provider_id,
                                                  const ModelInfo& m) {
  std::string key = NormalizeProviderID(provider_id);
  // The NUL separators keep the parts distinct: without them, provider "a" with model "bc" and
  // provider "ab" with model "c" would share a key.
  key.push_back('\0');
  key += m.id;
  key.push_back('\0');
  key += providerURL(m, "");
  {
    // The inner scope releases the shared lock before building. Holding it until the exclusive
    // lock below would deadlock the thread on itself.
    std::shared_lock lock(mu_);
    auto it = instances_.find(key);
    if (it != instances_.end()) return it->second;
  }
  base::Result<ProviderConfig> cfg = buildProviderConfig(provider_id);
  if (!cfg.ok()) return cfg.error();
  base::Result<std::shared_ptr<ProviderClass>> cls = classForProvider(*cfg);
  if (!cls.ok()) return cls.error();
  base::Result<ProviderSet> set = (*cls)->New(ctx, *cfg, m);
  if (!set.ok()) return set.error();
  std::unique_lock lock(mu_);
  // Two threads can miss and build the same set at once, since building happens unlocked.
  // try_emplace keeps the first one stored, and the later thread returns that one and drops its
  // own.
  return instances_.try_emplace(std::move(key), std::move(*set)).first->second;
}

// A configured provider takes precedence, with its blanks filled from the catalog. One known only
// to the catalog gets a minimal config, and one known to neither is an error.
base::Result<ProviderConfig> Runtime::buildProviderConfig(std::string_view provider_id) const {
  std::string id = NormalizeProviderID(provider_id);
  if (std::optional<ProviderConfig> cfg = config_.ProviderByID(id)) {
    return enrichFromCatalog(std::move(*cfg));
  }
  if (!catalog_->Provider(id)) {
    return base::Errorf("{}: {}", base::W{ErrProviderNotFound}, base::Quote(provider_id));
  }
  return ProviderConfig{.id = id,
                        .class_name = catalogClass(id).value_or(kDefaultClass),
                        .base_url = catalog_->API(id).value_or("")};
}

// Returns nullopt both when the catalog has no NPM package for the provider and when the package
// has no mapped class, so callers can apply one fallback.
std::optional<std::string> Runtime::catalogClass(std::string_view id) const {
  std::optional<std::string> npm = catalog_->NPM(id);
  if (!npm) return std::nullopt;
  auto it = NPMClassMapping().find(*npm);
  if (it == NPMClassMapping().end()) return std::nullopt;
  return it->second;
}

// Fills only a blank base URL or class name. Either may stay blank if the catalog has no answer;
// classForProvider then falls back to the default class.
ProviderConfig Runtime::enrichFromCatalog(ProviderConfig cfg) const {
  if (base::TrimSpace(cfg.base_url).empty()) {
    if (std::optional<std::string> api = catalog_->API(cfg.id)) cfg.base_url = *api;
  }
  if (base::TrimSpace(cfg.class_name).empty()) {
    if (std::optional<std::string> cls = catalogClass(cfg.id)) cfg.class_name = *cls;
  }
  return cfg;
}

base::Result<std::shared_ptr<ProviderClass>> Runtime::classForProvider(const ProviderConfig& cfg) const {
  std::string name(base::TrimSpace(cfg.class_name));
  if (name.empty()) name = catalogClass(cfg.id).value_or(kDefaultClass);
  std::shared_ptr<ProviderClass> cls = GetClass(name);
  if (!cls) return base::Errorf("{}: {}", base::W{ErrClassNotFound}, base::Quote(name));
  return cls;
}

// Merges catalog and configured models, matching them by trimmed id. A catalog failure is an error
// only when the provider isn't configured either; otherwise the configured models are returned
// alone.
base::Result<std::vector<ModelInfo>> Runtime::Models(std::string_view provider_id) const {
  std::string id = NormalizeProviderID(provider_id);
  std::optional<ProviderConfig> configured = config_.ProviderByID(id);
  // The pointers refer into configured, which has to outlive this map and must not be modified
  // meanwhile. If an id is configured twice, the later entry wins.
  std::map<std::string, const ModelConfig*> byID;
  if (configured) {
    for (const ModelConfig& mc : configured->models) {
      byID.insert_or_assign(std::string(base::TrimSpace(mc.id)), &mc);
    }
  }
  std::vector<ModelInfo> out;
  std::map<std::string, bool> seen;
  base::Result<std::vector<CatalogModel>> catalogued = catalog_->Models(provider_id);
  if (!catalogued.ok() && !configured) {
    return base::Errorf("{}: {}", base::W{ErrProviderNotFound}, base::Quote(provider_id));
  }
  if (catalogued.ok()) {
    for (const CatalogModel& cm : *catalogued) {
      std::string mid(base::TrimSpace(cm.id));
      if (mid.empty()) continue;
      ModelInfo info = catalogToModelInfo(id, cm);
      auto it = byID.find(mid);
      if (it != byID.end()) {
        info = mergeModelInfoWithConfig(std::move(info), *it->second);
        seen[mid] = true;
      }
      out.push_back(std::move(info));
    }
  }
  // Adds the configured models that matched no catalog entry, so merged ones don't appear twice.
  for (const auto& [mid, mc] : byID) {
    if (!seen.count(mid)) out.push_back(configToModelInfo(id, *mc));
  }
  std::stable_sort(out.begin(), out.end(), [](const ModelInfo& a, const ModelInfo& b) { return a.id < b.id; });
  return out;
}

base::Error Runtime::LoadCatalog(const base::Context& ctx) {
  // Options have to be set first so that Load uses the configured source and cache path.
  catalog_->SetOptions(CatalogOptions{.url = config_.catalog_url, .cache_path = config_.catalog_cache_path});
  return catalog_->Load(ctx);
}

base::Result<AuthResult> Runtime::ResolveAuth(const base::Context& ctx, std::string_view provider_id) const {
  if (refusal_) return refusal_;
  base::Result<ProviderConfig> cfg = buildProviderConfig(provider_id);
  if (!cfg.ok()) return cfg.error();
  return resolveAuth(ctx, *cfg);
}

}  // namespace vantry::runtime
