/*
 * Turns a provider's auth settings into a token. resolveAuth picks a resolver from a process-wide
 * table by auth type; the api_key resolver hands over to ResolveAPIKey, which passes the
 * variable's name through refuseKeyEnv before it reads the value. The resolver table and the
 * operator's list of names are two separate shared objects, each behind its own reader-writer
 * lock, so lookups can run side by side while a registration or a new list waits for its turn.
 */
#include "vantry/runtime/auth.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/environ.h"
#include "base/text.h"
#include "vantry/runtime/runtime_internal.h"

namespace vantry::runtime {
namespace {

class noneResolver final : public AuthResolver {
 public:
  base::Result<AuthResult> Resolve(const base::Context&, const ProviderConfig&) override {
    return AuthResult{};
  }
};

class apiKeyResolver final : public AuthResolver {
 public:
  base::Result<AuthResult> Resolve(const base::Context&, const ProviderConfig& cfg) override {
    base::Result<std::string> key = ResolveAPIKey(cfg);
    if (!key.ok()) return key.error();
    return AuthResult{.token = std::move(*key)};
  }
};

struct AuthTable {
  std::shared_mutex authMu;
  std::map<AuthType, std::shared_ptr<AuthResolver>> authResolvers;
};

AuthTable& authTable() {
  // Built on first use and not freed, so resolvers stay reachable while other static objects are
  // destroyed at exit.
  static AuthTable* table = [] {
    auto* t = new AuthTable();
    t->authResolvers[kAuthNone] = std::make_shared<noneResolver>();
    t->authResolvers[kAuthAPIKey] = std::make_shared<apiKeyResolver>();
    return t;
  }();
  return *table;
}

// The operator's list of API-key variables; none: every name but NATS_*.
struct AllowedKeyEnvs {
  std::shared_mutex mu;
  std::optional<std::vector<std::string>> names;  // guarded by mu
};

AllowedKeyEnvs& allowedKeyEnvs() {
  static AllowedKeyEnvs* allowed = new AllowedKeyEnvs();
  return *allowed;
}

}  // namespace

bool AuthResult::IsEmpty() const { return base::TrimSpace(token).empty() && headers.empty(); }

void RegisterAuthResolver(const AuthType& type, std::shared_ptr<AuthResolver> resolver) {
  if (!resolver) {
    std::fputs("runtime: RegisterAuthResolver called with nil resolver\n", stderr);
    std::abort();
  }
  AuthTable& t = authTable();
  std::unique_lock lock(t.authMu);
  t.authResolvers[type] = std::move(resolver);
}

std::shared_ptr<AuthResolver> GetAuthResolver(const AuthType& type) {
  AuthTable& t = authTable();
  std::shared_lock lock(t.authMu);
  auto it = t.authResolvers.find(type);
  // The caller gets its own reference, so a resolver that is replaced during a call lives on until
  // that call ends.
  return it == t.authResolvers.end() ? nullptr : it->second;
}

void SetAllowedKeyEnvs(std::optional<std::vector<std::string>> names) {
  AllowedKeyEnvs& a = allowedKeyEnvs();
  std::unique_lock lock(a.mu);
  a.names = std::move(names);
}

base::Error refuseKeyEnv(std::string_view env) {
  constexpr std::string_view kBusPrefix = "NATS_";
  // Tested before the list and without regard to letter case, so listing such a name does not
  // admit it.
  if (env.size() >= kBusPrefix.size() && base::EqualFold(env.substr(0, kBusPrefix.size()), kBusPrefix)) {
    return base::Error::New(fmt::format(
        "api_key environment variable {} is refused: NATS_* variables hold the bus connection's credentials", env));
  }
  AllowedKeyEnvs& a = allowedKeyEnvs();
  std::shared_lock lock(a.mu);
  // An absent list admits the name, while a present but empty list admits nothing. The empty Error
  // returned here means accepted.
  if (!a.names || std::find(a.names->begin(), a.names->end(), env) != a.names->end()) return {};
  return base::Error::New(
      fmt::format("api_key environment variable {} is refused: not listed in OSTREL_PROVIDER_KEYS", env));
}

base::Result<std::string> ResolveAPIKey(const ProviderConfig& cfg) {
  std::string env(base::TrimSpace(cfg.auth.api_key_env));
  if (!env.empty()) {
    if (base::Error err = refuseKeyEnv(env)) return err;
    std::string value(base::TrimSpace(base::LookupEnv(env).value_or("")));
    if (!value.empty()) return value;
    // Tests the raw literal, not the trimmed one: with two blanks as api_key the code goes on,
    // trims them to nothing and ends in the last error below, which does not name the variable.
    if (cfg.auth.api_key.empty()) {
      return base::Error::New(fmt::format("api_key environment variable {} is not set", env));
    }
  }
  std::string key(base::TrimSpace(cfg.auth.api_key));
  if (!key.empty()) return key;
  return base::Error::New("no api_key or api_key_env configured");
}

base::Result<AuthResult> resolveAuth(const base::Context& ctx, const ProviderConfig& cfg) {
  // Only an empty type gets the default; any other value is looked up as written.
  AuthType type = cfg.auth.type.empty() ? AuthType(kAuthAPIKey) : cfg.auth.type;
  std::shared_ptr<AuthResolver> resolver = GetAuthResolver(type);
  if (!resolver) {
    return base::Error::New(fmt::format("no auth resolver registered for type {}", base::Quote(type)));
  }
  return resolver->Resolve(ctx, cfg);
}

}  // namespace vantry::runtime
