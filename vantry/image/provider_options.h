// The typed reader of an image request's provider options.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "vantry/chat/provider_options.h"

namespace vantry::image {

namespace internal {
base::Error MarshalError(const std::string& type_name, const base::Error& err);
base::Error UnmarshalError(const std::string& type_name, const base::Error& err);
}  // namespace internal

// The entry `name` of `options` as the adapter's record T, by the rules of
// chat::ProviderOptionsFor: no map, an empty name, no entry or an entry without
// value give a zero T; a T held by value or by a non-null reference gives a
// copy; anything else goes through its JSON form. Errors, with a zero T:
// "image.ProviderOptionsFor[pkg.T]: marshal: %w" / "...: unmarshal: %w".
// Thread-safe.
template <typename T>
base::Result<T> ProviderOptionsFor(const chat::ProviderOptions* options, std::string_view name) {
  if (options == nullptr || name.empty()) return T{};
  auto it = options->find(std::string(name));
  if (it == options->end() || !it->second.has_value()) return T{};
  if (const T* held = it->second.template get<T>()) return *held;
  base::Result<std::string> text = it->second.Marshal();
  if (!text.ok()) return internal::MarshalError(chat::TypeName<T>(), text.error());
  T out{};
  if (base::Error err = base::json::Unmarshal(std::move(*text), out)) {
    return internal::UnmarshalError(chat::TypeName<T>(), err);
  }
  return out;
}
template <typename T>
base::Result<T> ProviderOptionsFor(const chat::ProviderOptions& options, std::string_view name) {
  return image::ProviderOptionsFor<T>(&options, name);
}

}  // namespace vantry::image
