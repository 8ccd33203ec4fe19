// Credential resolution of the model runtime: one resolver per authentication
// type in a process-wide table ("none" and "api_key" from the start,
// "oauth_pkce" added by RegisterBuiltinClasses). Key values never appear in an
// error text or a log line; errors name the variable instead.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vantry/runtime/config.h"

namespace vantry::runtime {

struct AuthResult {
  std::string token{};  // bearer token or API key; may be empty
  std::map<std::string, std::string> headers{};  // extra headers; no built-in resolver fills them

  // True when token is blank and there are no headers.
  bool IsEmpty() const;
};

// Thread-safe implementations only: one resolver serves every runtime.
class AuthResolver {
 public:
  virtual ~AuthResolver() = default;
  virtual base::Result<AuthResult> Resolve(const base::Context& ctx, const ProviderConfig& cfg) = 0;
};

// Installs `resolver` under `type`, replacing any earlier one. A null resolver
// is a programming error and stops the program. Thread-safe.
void RegisterAuthResolver(const AuthType& type, std::shared_ptr<AuthResolver> resolver);

// The resolver under exactly `type`; null when none. Thread-safe.
std::shared_ptr<AuthResolver> GetAuthResolver(const AuthType& type);

// The API key of a provider: the trimmed value of the variable named by
// auth.api_key_env when that is set and not blank (read with base::LookupEnv,
// so a variable taken out of the environment at start still serves), else the
// trimmed literal auth.api_key. Errors (plain texts): "api_key environment
// variable NAME is refused: ..." for a variable of the bus connection
// (NATS_*), which is never read; "api_key environment variable NAME is not
// set" when a named variable is empty and no literal key is given; "no
// api_key or api_key_env configured" when neither gives a key.
base::Result<std::string> ResolveAPIKey(const ProviderConfig& cfg);

// The variables a provider may name as its API-key variable, for the whole
// process. None (the default): any name but the bus connection's (NATS_*).
// A list: only its names, compared exactly; every other name is refused as
// NATS_* names are, with "api_key environment variable NAME is refused: not
// listed in OSTREL_PROVIDER_KEYS", by ResolveAPIKey and by NewRuntime. A
// NATS_* name stays refused even when listed. Set it at start, before any
// request is served; thread-safe.
void SetAllowedKeyEnvs(std::optional<std::vector<std::string>> names);

}  // namespace vantry::runtime
