#include "internal/secret/secret.h"

#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/environ.h"
#include "base/log.h"
#include "base/repo_file.h"
#include "base/text.h"

namespace ostrel::secret {
namespace {

class Env final : public Engine {
 public:
  base::Result<std::string> Name(const base::Context&) const override { return std::string("env"); }
  base::Result<std::string> Version(const base::Context&) const override { return std::string("1.0.0"); }
  base::Result<std::string> Resolve(const base::Context&, const std::string& key) const override {
    std::optional<std::string> v = base::LookupEnv(key);
    if (!v) return base::Error::New(fmt::format("secret: env var {} is not set", base::Quote(key)));
    return std::move(*v);
  }
};

struct EngineType {
  static std::string GoType() { return "secret.Engine"; }
};
using EngineValue = scripthost::Object<EngineType>;

// An engine exported by a script: each operation is a call into the script's
// own interpreter, which this engine keeps alive. A fault in the script (a
// panic, or its helper ending) is an error naming the file and the operation.
class ScriptEngine final : public Engine {
 public:
  ScriptEngine(std::string file, EngineValue value) : file_(std::move(file)), value_(std::move(value)) {}

  base::Result<std::string> Name(const base::Context& ctx) const override {
    return Guard<std::string>("Name", [&] { return value_.Call<std::string>(ctx, "Name"); });
  }
  base::Result<std::string> Version(const base::Context& ctx) const override {
    return Guard<std::string>("Version", [&] { return value_.Call<std::string>(ctx, "Version"); });
  }
  base::Result<std::string> Resolve(const base::Context& ctx, const std::string& key) const override {
    return Guard<std::string>("Resolve", [&]() -> base::Result<std::string> {
      auto r = value_.Call<std::tuple<std::string, base::Error>>(ctx, "Resolve", key);
      if (!r.ok()) return r.error();
      if (std::get<1>(*r)) return std::get<1>(*r);  // the engine's own failure
      return std::move(std::get<0>(*r));
    });
  }

 private:
  template <typename T, typename Op>
  base::Result<T> Guard(std::string_view op, Op&& call) const {
    return scripthost::Safe<T>(fmt::format("secret engine {} {}", file_, op), std::forward<Op>(call));
  }

  std::string file_;
  EngineValue value_;
};

// The script's Engine as a secret.Engine. The interpreter shows the methods
// of a type declared in a script only through a conversion the script itself
// makes, so an Engine declared without the interface type (var Engine =
// vault{}) is converted by a function of the worker's added to the script's
// package; when that fails too (Engine lacks a method), the first error
// stands.
base::Result<EngineValue> ResolveEngine(const base::Context& ctx, const std::shared_ptr<scripthost::Interpreter>& in,
                                        const std::string& src) {
  auto value = scripthost::Resolve<EngineValue>(ctx, in, src, "main.Engine");
  if (value.ok() || !value.error().message().starts_with("main.Engine is ")) return value;
  constexpr std::string_view kConvert =
      "package main\nimport ostrelsecret \"ostrel-core/internal/secret\"\n"
      "func OstrelEngine() ostrelsecret.Engine { return Engine }\n";
  auto convert = scripthost::Resolve<scripthost::Func<EngineValue()>>(ctx, in, kConvert, "main.OstrelEngine");
  if (!convert.ok()) return value;
  auto converted = (*convert)(ctx);
  return converted.ok() && *converted ? converted : value;
}

void Skip(std::string_view msg, const std::string& file, const base::Error& err) {
  base::DefaultLogger().Warn(msg, {{"file", file}, {"err", err.message()}});
}

}  // namespace

base::Result<std::string> SecretRef::Resolve(const base::Context& ctx, const Registry& registry) const {
  if (engine.empty() && key.empty()) return std::string();
  return registry.Resolve(ctx, *this);
}

std::shared_ptr<Engine> EnvEngine() { return std::make_shared<Env>(); }

base::Error Registry::Register(const base::Context& ctx, std::shared_ptr<Engine> engine) {
  if (!engine) return base::Error::New("secret: nil engine");
  base::Result<std::string> name = engine->Name(ctx);
  if (!name.ok()) return name.error();
  std::unique_lock lock(mu_);
  engines_[std::move(*name)] = std::move(engine);
  return {};
}

std::shared_ptr<Engine> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = engines_.find(name);
  return it == engines_.end() ? nullptr : it->second;
}

base::Result<std::string> Registry::Resolve(const base::Context& ctx, const SecretRef& ref) const {
  std::shared_ptr<Engine> e = Get(ref.engine);
  if (!e) return base::Error::New(fmt::format("secret engine {} not registered", base::Quote(ref.engine)));
  return e->Resolve(ctx, ref.key);
}

base::Result<int> Registry::LoadDir(const base::Context& ctx, const std::string& dir,
                                   const std::vector<scripthost::SymbolTable>& tables) {
  auto entries = base::ReadRepoDir(dir, ".");
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::ErrNotExist)) return 0;
    return base::Errorf("secret: read dir {}: {}", dir, base::W{entries.error()});
  }
  std::vector<scripthost::SymbolTable> symbols{Symbols};
  symbols.insert(symbols.end(), tables.begin(), tables.end());
  int loaded = 0;
  for (const base::RepoDirEntry& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".go")) continue;
    auto src = base::ReadRepoFile(ctx, dir, e.name, base::kMaxRepoScriptBytes);
    if (!src.ok()) {
      Skip("skipping unreadable secret engine", e.name, src.error());
      continue;
    }
    auto in = scripthost::New(ctx, scripthost::Options{}, symbols);
    if (!in.ok()) {
      Skip("skipping secret engine  --  interpreter setup failed", e.name, in.error());
      continue;
    }
    auto value = ResolveEngine(ctx, *in, *src);
    if (!value.ok()) {
      Skip("skipping secret engine", e.name, value.error());
      continue;
    }
    if (auto err = Register(ctx, std::make_shared<ScriptEngine>(e.name, std::move(*value)))) {
      Skip("skipping secret engine", e.name, err);
      continue;
    }
    ++loaded;
  }
  return loaded;
}

Registry& DefaultRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    (void)reg->Register(base::Context::Background(), EnvEngine());
    return reg;
  }();
  return *r;
}

}  // namespace ostrel::secret
