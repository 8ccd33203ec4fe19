// Per-vendor settings and metadata keyed by adapter name. An entry holds either
// an adapter's own typed option record (by value or by reference) or a generic
// JSON value such as a decoded configuration gives; ProviderOptionsFor reads
// either form as the adapter's record.
#pragma once


#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vantry::chat {

// The name of T as "package.Record": the innermost namespace (skipping an
// anonymous one) and the type's own name, for error texts.
template <typename T>
std::string TypeName();

// One value of a provider-options or provider-metadata map. Cheap to copy
// (typed records are shared, immutable); thread-safe to read.
class ProviderOption {
 public:
  // Holds no value.
  ProviderOption() = default;
  // Holds a generic JSON value.
  ProviderOption(nlohmann::json value) : v_(std::move(value)) {}  // NOLINT: implicit by design

  // Holds a copy of an adapter's typed record (a type with ADL ToJSON and
  // FromJSON for base::json).
  template <typename T>
  static ProviderOption Of(T record) {
    return ProviderOption(Typed::Make<T>(std::make_shared<const T>(std::move(record))));
  }
  // Holds a reference to a typed record; a null reference is a value too
  // (ProviderOptionsFor then reads it as JSON null, giving a zero record).
  template <typename T>
  static ProviderOption Ref(std::shared_ptr<const T> ref) {
    return ProviderOption(Typed::Make<T>(std::move(ref)));
  }

  bool has_value() const { return !std::holds_alternative<std::monostate>(v_); }
  // Equal when both hold nothing, equal JSON values, or the same typed record
  // (one shared value): two copies of a record made apart compare unequal.
  bool operator==(const ProviderOption& other) const {
    if (v_.index() != other.v_.index()) return false;
    if (const auto* j = std::get_if<nlohmann::json>(&v_)) return *j == std::get<nlohmann::json>(other.v_);
    if (const auto* t = std::get_if<Typed>(&v_)) {
      const Typed& u = std::get<Typed>(other.v_);
      return t->ptr == u.ptr && *t->type == *u.type;
    }
    return true;
  }
  // The generic JSON value, or nullptr when the entry holds a typed record or nothing.
  const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&v_); }
  // The T held by value or by a non-null reference; nullptr otherwise.
  template <typename T>
  const T* get() const {
    const Typed* t = std::get_if<Typed>(&v_);
    if (t == nullptr || *t->type != typeid(T)) return nullptr;
    return static_cast<const T*>(t->ptr.get());
  }
  // The value's JSON text: a typed record by its JSON form, a null reference
  // or no value as null. Fails only where the record's writer does.
  base::Result<std::string> Marshal() const;

  // The JSON form; a generic value is written as Go writes what it decoded
  // (object keys sorted). Reading always gives a generic value (numbers as
  // doubles); null reads as no value.
  friend void ToJSON(base::json::Writer& w, const ProviderOption& o);
  friend base::Error FromJSON(const base::json::Value& v, ProviderOption& o);

 private:
  struct Typed {
    std::shared_ptr<const void> ptr;
    const std::type_info* type;
    void (*write)(base::json::Writer&, const void*);

    template <typename T>
    static Typed Make(std::shared_ptr<const T> p) {
      return Typed{std::move(p), &typeid(T), [](base::json::Writer& w, const void* v) {
                     if (v == nullptr) {
                       w.Null();
                     } else {
                       base::json::Write(w, *static_cast<const T*>(v));
                     }
                   }};
    }
  };
  explicit ProviderOption(Typed t) : v_(std::move(t)) {}

  std::variant<std::monostate, nlohmann::json, Typed> v_;
};

// Keyed by adapter name ("anthropic", "openai", ...); ascending key order.
using ProviderOptions = std::map<std::string, ProviderOption>;

namespace internal {
base::Error ProviderOptionsMarshalError(const std::string& type_name, const base::Error& err);
base::Error ProviderOptionsUnmarshalError(const std::string& type_name, const base::Error& err);
std::string DemangledTypeName(const std::type_info& info);
}  // namespace internal

template <typename T>
std::string TypeName() {
  return internal::DemangledTypeName(typeid(T));
}

// The entry `name` of `options` as the adapter's record T. No map, an empty
// name, no entry or an entry without value give a zero T; a T held by value or
// by a non-null reference gives a copy; anything else is converted through its
// JSON form, matching keys without regard to case. Errors:
// "chat.ProviderOptionsFor[pkg.T]: marshal: ..." / "...: unmarshal: ...".
template <typename T>
base::Result<T> ProviderOptionsFor(const ProviderOptions* options, std::string_view name) {
  if (options == nullptr || name.empty()) return T{};
  auto it = options->find(std::string(name));
  if (it == options->end() || !it->second.has_value()) return T{};
  if (const T* held = it->second.template get<T>()) return *held;
  base::Result<std::string> text = it->second.Marshal();
  if (!text.ok()) return internal::ProviderOptionsMarshalError(TypeName<T>(), text.error());
  T out{};
  if (base::Error err = base::json::Unmarshal(std::move(*text), out)) {
    return internal::ProviderOptionsUnmarshalError(TypeName<T>(), err);
  }
  return out;
}
template <typename T>
base::Result<T> ProviderOptionsFor(const ProviderOptions& options, std::string_view name) {
  return ProviderOptionsFor<T>(&options, name);
}

// Extra HTTP headers carried by a context. Contexts of this library carry no
// values, so there is never any: the result is always empty. Thread-safe.
std::map<std::string, std::string> ContextHeaders(const base::Context& ctx);

}  // namespace vantry::chat
