#include "vantry/chat/provider_options.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string_view>

namespace vantry::chat {
namespace {

// A parsed value as Go decodes it into `any`: numbers become doubles, a
// repeated key keeps its last value.
nlohmann::json Generic(const base::json::Value& v) {
  using Kind = base::json::Value::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return v.boolean();
    case Kind::kNumber:
      return std::strtod(std::string(v.raw()).c_str(), nullptr);
    case Kind::kString:
      return v.str();
    case Kind::kArray: {
      nlohmann::json out = nlohmann::json::array();
      for (const base::json::Value& item : v.items()) out.push_back(Generic(item));
      return out;
    }
    case Kind::kObject: {
      nlohmann::json out = nlohmann::json::object();
      for (const base::json::Value::Member& m : v.members()) out[m.key] = Generic(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

void ToJSON(base::json::Writer& w, const ProviderOption& o) {
  if (const auto* generic = std::get_if<nlohmann::json>(&o.v_)) {
    w.Generic(*generic);
  } else if (const auto* typed = std::get_if<ProviderOption::Typed>(&o.v_)) {
    typed->write(w, typed->ptr.get());
  } else {
    w.Null();
  }
}

base::Error FromJSON(const base::json::Value& v, ProviderOption& o) {
  if (v.is_null()) {
    o = ProviderOption();
  } else {
    o = ProviderOption(Generic(v));
  }
  return {};
}

base::Result<std::string> ProviderOption::Marshal() const { return base::json::Marshal(*this); }

std::map<std::string, std::string> ContextHeaders(const base::Context&) { return {}; }

namespace internal {

base::Error ProviderOptionsMarshalError(const std::string& type_name, const base::Error& err) {
  return base::Errorf("chat.ProviderOptionsFor[{}]: marshal: {}", type_name, base::W{err});
}

base::Error ProviderOptionsUnmarshalError(const std::string& type_name, const base::Error& err) {
  return base::Errorf("chat.ProviderOptionsFor[{}]: unmarshal: {}", type_name, base::W{err});
}

std::string DemangledTypeName(const std::type_info& info) {
  int status = 0;
  char* raw = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string full = status == 0 && raw != nullptr ? raw : info.name();
  std::free(raw);
  // "vantry::provider::anthropic::(anonymous namespace)::anthropicProviderOptions"
  // gives "anthropic.anthropicProviderOptions".
  std::vector<std::string_view> names;
  std::string_view rest = full;
  while (!rest.empty()) {
    std::size_t pos = rest.find("::");
    std::string_view name = rest.substr(0, pos);
    if (name != "(anonymous namespace)") names.push_back(name);
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 2);
  }
  if (names.size() < 2) return full;
  return std::string(names[names.size() - 2]) + "." + std::string(names.back());
}

}  // namespace internal
}  // namespace vantry::chat
