// Arithmetic on counts that come from outside (vendor replies, requests): a
// result past the type's range stops at its end instead of overflowing.
#pragma once

#include <concepts>
#include <limits>

namespace base {

// a + b, saturated at the limits of T.
template <std::integral T>
constexpr T SaturatingAdd(T a, T b) {
  T sum{};
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

}  // namespace base
