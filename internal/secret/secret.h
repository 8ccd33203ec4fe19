// Secrets named indirectly: a SecretRef names an engine and a key that the
// engine resolves to the secret's value. Configuration records hold secrets
// only as such references. One engine is built in, "env", which reads the
// process's environment; more can be loaded from Go scripts (LoadDir), each
// living in an interpreter of its own. Nothing here logs or prints a resolved
// value.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/scripthost/scripthost.h"

namespace ostrel::secret {

class Registry;

// The table that offers scripts the package "ostrel-core/internal/secret",
// whose interface Engine a script's engine implements:
//   var Engine secret.Engine = vault{}
// LoadDir always loads it. An Engine declared without the interface type
// (var Engine = vault{}) is taken too when its type has the methods.
inline constexpr scripthost::SymbolTable Symbols{"ostrel-core/internal/secret/secret"};

// A reference to one secret; both empty means "no secret".
struct SecretRef {
  std::string engine{};  // "engine": the engine's registered name, compared exactly
  std::string key{};     // "key": handed to the engine

  bool operator==(const SecretRef&) const = default;

  // The empty value when both fields are empty (the registry is not asked),
  // else the registry's Resolve of this reference.
  base::Result<std::string> Resolve(const base::Context& ctx, const Registry& registry) const;
};

// JSON form: {"engine":...,"key":...}, both always written; read with Go's
// rules (keys folded, unknown keys ignored).
inline void ToJSON(base::json::Writer& w, const SecretRef& r) {
  w.BeginObject();
  w.Member("engine", r.engine);
  w.Member("key", r.key);
  w.EndObject();
}
inline base::Error FromJSON(const base::json::Value& v, SecretRef& r) {
  return base::json::DecodeObject(v, "secret.SecretRef", {{"engine", r.engine}, {"key", r.key}});
}
inline std::string_view GoName(const SecretRef*) { return "secret.SecretRef"; }

// A source of secrets. The operations of an engine loaded from a script are
// calls into its interpreter, so each may fail; a fault inside one is an
// error, never the end of the worker. Engines are used from any thread.
class Engine {
 public:
  virtual ~Engine() = default;
  // The name the engine is registered under.
  virtual base::Result<std::string> Name(const base::Context& ctx) const = 0;
  // The secret for key.
  virtual base::Result<std::string> Resolve(const base::Context& ctx, const std::string& key) const = 0;
  // The engine's version text.
  virtual base::Result<std::string> Version(const base::Context& ctx) const = 0;
};

// The built-in "env" engine, version "1.0.0": a key names an environment
// variable, read through base::LookupEnv (so a variable taken out of the
// environment at start still resolves). An unset variable fails with
// `secret: env var "<key>" is not set`; a variable set to "" gives "".
std::shared_ptr<Engine> EnvEngine();

// Engines by name. Thread-safe: lookups share the lock, registrations hold
// it alone, and an engine's own operations run outside it.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the engine under the name its Name gives, replacing an engine of
  // that name. Fails (storing nothing) when Name fails.
  base::Error Register(const base::Context& ctx, std::shared_ptr<Engine> engine);
  // The engine registered under exactly `name`, or null.
  std::shared_ptr<Engine> Get(std::string_view name) const;
  // The engine named by ref.engine (exactly: case and blanks count) resolves
  // ref.key; its failure is passed back unchanged. An unknown name fails with
  // `secret engine "<name>" not registered`.
  base::Result<std::string> Resolve(const base::Context& ctx, const SecretRef& ref) const;

  // Loads an engine from every Go file directly in `dir` (not a directory,
  // name ending in ".go"), in byte order of the names, and registers it; a
  // later engine of a name replaces an earlier one. Each script gets an
  // interpreter of its own (the standard library, Symbols and `tables`),
  // which lives as long as its engine; the script's package main exports
  // Engine. Files are read as repository files (no symbolic link followed,
  // at most base::kMaxRepoScriptBytes). A script that cannot be read,
  // evaluated or registered is skipped with a warning on the default logger
  // ("skipping unreadable secret engine", "skipping secret engine  --
  // interpreter setup failed", "skipping secret engine"; attributes "file"
  // and "err") and never fails the load. Returns how many engines were
  // registered: 0 for a directory that does not exist, and 0 with
  // "secret: read dir <dir>: <cause>" when it cannot be listed.
  base::Result<int> LoadDir(const base::Context& ctx, const std::string& dir,
                            const std::vector<scripthost::SymbolTable>& tables = {});

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Engine>, std::less<>> engines_;
};

// The registry shared by the whole program, holding the env engine under "env".
Registry& DefaultRegistry();

}  // namespace ostrel::secret
