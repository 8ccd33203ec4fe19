#include "internal/secret/secret.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/environ.h"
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

Registry& DefaultRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    (void)reg->Register(base::Context::Background(), EnvEngine());
    return reg;
  }();
  return *r;
}

}  // namespace ostrel::secret
