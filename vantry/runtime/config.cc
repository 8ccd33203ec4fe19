#include "vantry/runtime/config.h"

#include <functional>

namespace vantry::runtime {
namespace {

using base::json::Value;
using base::json::Writer;

// A free-form member as Go decodes it into `any`; text nlohmann cannot take
// (invalid UTF-8 inside a string) reads as null rather than failing the record.
base::Error DecodeAnyMap(const Value& v, AnyMap& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return base::json::TypeError(v.KindName(), "map[string]interface {}");
  for (const Value::Member& m : v.members()) {
    nlohmann::json j = nlohmann::json::parse(m.value.raw(), nullptr, /*allow_exceptions=*/false);
    out.insert_or_assign(m.key, j.is_discarded() ? nlohmann::json() : std::move(j));
  }
  return {};
}

// Go writes a nil map or slice as null.
template <typename C>
void MemberOrNull(Writer& w, std::string_view key, const C& c) {
  if (c.empty()) {
    w.Key(key);
    w.Null();
  } else {
    w.Member(key, c);
  }
}

}  // namespace

std::optional<ProviderConfig> Config::ProviderByID(const std::string& id) const {
  auto it = providers.find(id);
  if (it == providers.end()) return std::nullopt;
  return it->second;
}

void ToJSON(Writer& w, const AuthConfig& a) {
  w.BeginObject();
  w.MemberOmitEmpty("type", a.type);
  w.MemberOmitEmpty("api_key_env", a.api_key_env);
  w.MemberOmitEmpty("api_key", a.api_key);
  w.MemberOmitEmpty("authorize_url", a.authorize_url);
  w.MemberOmitEmpty("token_url", a.token_url);
  w.MemberOmitEmpty("client_id", a.client_id);
  w.MemberOmitEmpty("idp", a.idp);
  w.MemberOmitEmpty("token_auth_method", a.token_auth_method);
  w.EndObject();
}

base::Error FromJSON(const Value& v, AuthConfig& a) {
  return base::json::DecodeObject(v, "AuthConfig",
                                  {
                                      {"type", a.type},
                                      {"api_key_env", a.api_key_env},
                                      {"api_key", a.api_key},
                                      {"authorize_url", a.authorize_url},
                                      {"token_url", a.token_url},
                                      {"client_id", a.client_id},
                                      {"idp", a.idp},
                                      {"token_auth_method", a.token_auth_method},
                                  });
}

void ToJSON(Writer& w, const CostConfig& c) {
  w.BeginObject();
  w.MemberOmitEmpty("input", c.input);
  w.MemberOmitEmpty("output", c.output);
  w.MemberOmitEmpty("cache_read", c.cache_read);
  w.MemberOmitEmpty("cache_write", c.cache_write);
  w.EndObject();
}

base::Error FromJSON(const Value& v, CostConfig& c) {
  return base::json::DecodeObject(v, "CostConfig",
                                  {
                                      {"input", c.input},
                                      {"output", c.output},
                                      {"cache_read", c.cache_read},
                                      {"cache_write", c.cache_write},
                                  });
}

void ToJSON(Writer& w, const ModelConfig& m) {
  w.BeginObject();
  w.Member("id", m.id);
  w.MemberOmitEmpty("name", m.name);
  w.MemberOmitEmpty("url", m.url);
  w.MemberOmitEmpty("context_window", m.context_window);
  w.MemberOmitEmpty("max_output_tokens", m.max_output_tokens);
  w.MemberOmitEmpty("reasoning", m.reasoning);
  w.MemberOmitEmpty("tool_call", m.tool_call);
  w.MemberOmitEmpty("structured_output", m.structured_output);
  w.MemberOmitEmpty("temperature", m.temperature);
  w.Member("cost", m.cost);
  w.MemberOmitEmpty("extra", m.extra);
  w.EndObject();
}

base::Error FromJSON(const Value& v, ModelConfig& m) {
  const std::function<base::Error(const Value&)> extra = [&m](const Value& x) {
    return DecodeAnyMap(x, m.extra);
  };
  return base::json::DecodeObject(v, "ModelConfig",
                                  {
                                      {"id", m.id},
                                      {"name", m.name},
                                      {"url", m.url},
                                      {"context_window", m.context_window},
                                      {"max_output_tokens", m.max_output_tokens},
                                      {"reasoning", m.reasoning},
                                      {"tool_call", m.tool_call},
                                      {"structured_output", m.structured_output},
                                      {"temperature", m.temperature},
                                      {"cost", m.cost},
                                      {"extra", extra},
                                  });
}

void ToJSON(Writer& w, const ProviderConfig& p) {
  w.BeginObject();
  w.Member("ID", p.id);
  w.Member("Class", p.class_name);
  w.Member("BaseURL", p.base_url);
  w.Member("Auth", p.auth);
  MemberOrNull(w, "Headers", p.headers);
  w.Member("Insecure", p.insecure);
  w.Member("Timeout", p.timeout);
  MemberOrNull(w, "Options", p.options);
  MemberOrNull(w, "Models", p.models);
  w.EndObject();
}

base::Error FromJSON(const Value& v, ProviderConfig& p) {
  const std::function<base::Error(const Value&)> options = [&p](const Value& x) {
    return DecodeAnyMap(x, p.options);
  };
  return base::json::DecodeObject(v, "ProviderConfig",
                                  {
                                      {"ID", p.id},
                                      {"Class", p.class_name},
                                      {"BaseURL", p.base_url},
                                      {"Auth", p.auth},
                                      {"Headers", p.headers},
                                      {"Insecure", p.insecure},
                                      {"Timeout", p.timeout},
                                      {"Options", options},
                                      {"Models", p.models},
                                  });
}

void ToJSON(Writer& w, const Config& c) {
  w.BeginObject();
  w.MemberOmitEmpty("default_provider", c.default_provider);
  w.MemberOmitEmpty("providers", c.providers);
  w.MemberOmitEmpty("catalog_url", c.catalog_url);
  w.MemberOmitEmpty("catalog_cache_path", c.catalog_cache_path);
  w.EndObject();
}

base::Error FromJSON(const Value& v, Config& c) {
  return base::json::DecodeObject(v, "Config",
                                  {
                                      {"default_provider", c.default_provider},
                                      {"providers", c.providers},
                                      {"catalog_url", c.catalog_url},
                                      {"catalog_cache_path", c.catalog_cache_path},
                                  });
}

}  // namespace vantry::runtime
