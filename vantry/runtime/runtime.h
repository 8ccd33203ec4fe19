// The per-request model runtime: resolves "provider/model" references to chat
// providers built by the registered provider classes, caches the adapters per
// provider, model and API root, lists a provider's models from the
// configuration and the catalogue, and runs a generation in one call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vantry/chat/types.h"
#include "vantry/core/generate.h"
#include "vantry/core/stream_impl.h"
#include "vantry/core/types.h"
#include "vantry/runtime/auth.h"
#include "vantry/runtime/catalog.h"
#include "vantry/runtime/classes.h"
#include "vantry/runtime/config.h"

namespace vantry::runtime {

inline constexpr base::Sentinel ErrProviderNotFound{"runtime: provider not found"};
inline constexpr base::Sentinel ErrClassNotFound{"runtime: provider class not found"};
inline constexpr base::Sentinel ErrCapabilityNotSupported{"runtime: capability not supported"};

// A resolved chat provider and the model id to send.
struct ChatProviderResult {
  std::shared_ptr<chat::Provider> provider;
  std::string model_id;
};

// Resolution and listing are thread-safe (the instance cache has its own
// lock; two concurrent builds of one key both build, the first stored wins).
// LoadCatalog must run before the runtime is shared between threads.
class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // "provider/model" (split at the first slash, both parts trimmed), or a bare
  // model of the default provider. Errors wrap ErrProviderNotFound.
  base::Result<ModelRef> ParseModelRef(std::string_view ref) const;

  // The chat member of the provider set for the reference, built once per
  // provider, model and API root. Errors: the runtime's refusal (NewRuntime),
  // ErrProviderNotFound, ErrClassNotFound, ErrCapabilityNotSupported
  // (wrapped), or the class's credential or adapter error unchanged. Nothing
  // is cached after a failure.
  base::Result<ChatProviderResult> ChatProvider(const base::Context& ctx, std::string_view ref);

  // ChatProvider, then core::GenerateText with opts.model set to the model id.
  base::Result<core::GenerateResult> Chat(const base::Context& ctx, std::string_view ref,
                                          core::GenerateOptions opts);
  // ChatProvider, then core::StreamText likewise.
  base::Result<core::StreamResult> ChatStream(const base::Context& ctx, std::string_view ref,
                                              core::GenerateOptions opts);

  // Configured and catalogued models of a provider, sorted by id; a provider
  // neither configured (under its lower-cased id) nor catalogued fails with
  // ErrProviderNotFound.
  base::Result<std::vector<ModelInfo>> Models(std::string_view provider_id) const;

  // The API-key variable names this runtime's providers give (trimmed, each
  // once). Their values must reach no child process of the run that uses the
  // runtime: the caller runs under base::WithWithheldEnv(ctx, KeyEnvNames()).
  const std::vector<std::string>& KeyEnvNames() const { return key_env_names_; }

  // Points the catalogue at the configured address and cache file, then loads it.
  base::Error LoadCatalog(const base::Context& ctx);

  // The provider's effective configuration, then its credential resolver.
  // Fails with the runtime's refusal (NewRuntime) first.
  base::Result<AuthResult> ResolveAuth(const base::Context& ctx, std::string_view provider_id) const;

  // The runtime's catalogue.
  runtime::Catalog& Catalog() { return *catalog_; }

 private:
  friend std::unique_ptr<Runtime> NewRuntime(Config config);
  explicit Runtime(Config config);

  base::Result<ModelInfo> resolveModel(std::string_view provider_id, std::string_view model_id) const;
  base::Result<ProviderSet> providerSetFor(const base::Context& ctx, std::string_view provider_id,
                                           const ModelInfo& m);
  base::Result<ProviderConfig> buildProviderConfig(std::string_view provider_id) const;
  ProviderConfig enrichFromCatalog(ProviderConfig cfg) const;
  base::Result<std::shared_ptr<ProviderClass>> classForProvider(const ProviderConfig& cfg) const;

  // The class mapped from the catalogue's package id for `id`, when both exist.
  std::optional<std::string> catalogClass(std::string_view id) const;

  std::unique_ptr<runtime::Catalog> catalog_;
  const Config config_;
  // Why no provider of this runtime may be resolved; set at creation.
  base::Error refusal_;
  std::vector<std::string> key_env_names_;
  std::map<std::string, ProviderSet> instances_;  // guarded by mu_
  mutable std::shared_mutex mu_;
};

// A runtime with this configuration, an empty catalogue and an empty instance
// cache. The API-key variables its providers name are listed by KeyEnvNames,
// for the caller to withhold from the children of its own run only: a name one
// request gives (PATH, say) must not vanish from every later child of the
// worker. A configuration naming a variable
// of the bus connection (NATS_*), or one that the list of SetAllowedKeyEnvs
// leaves out, as an API-key variable gives a runtime that refuses every
// resolution with `provider "id": api_key environment variable NAME is
// refused: ...`, so that the key is never read nor sent.
std::unique_ptr<Runtime> NewRuntime(Config config);

// The API-key variable names the configuration's providers give (trimmed, each
// once, in provider order): what Runtime::KeyEnvNames holds, without building
// a runtime.
std::vector<std::string> KeyEnvNames(const Config& config);

}  // namespace vantry::runtime
