/*
 * Reads untyped JSON options without failing: a missing object, a missing key or a value of the
 * wrong kind gives an empty result. UntypedOptions finds the object, and the Option readers look
 * up their key in it through Member, which accepts null, so its result can be passed on unchecked.
 * The number and text helpers at the end stand on their own.
 */
#include "vantry/provider/common/options.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vantry::provider::common {
namespace {

const nlohmann::json* Member(const nlohmann::json* options, std::string_view key) {
  if (options == nullptr) return nullptr;
  auto it = options->find(std::string(key));
  return it == options->end() ? nullptr : &*it;
}

}  // namespace

const nlohmann::json* UntypedOptions(const chat::ProviderOptions& options, std::string_view name) {
  auto it = options.find(std::string(name));
  if (it == options.end()) return nullptr;
  const nlohmann::json* value = it->second.json();
  return value != nullptr && value->is_object() ? value : nullptr;
}

std::string OptionText(const nlohmann::json* options, std::string_view key) {
  const nlohmann::json* v = Member(options, key);
  return v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

std::optional<double> OptionFloat(const nlohmann::json* options, std::string_view key) {
  const nlohmann::json* v = Member(options, key);
  if (v == nullptr || !v->is_number_float()) return std::nullopt;
  return v->get<double>();
}

std::vector<std::string> OptionTexts(const nlohmann::json* options, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* v = Member(options, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const nlohmann::json& item : *v) {
    if (item.is_string()) out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

std::int64_t TruncateToInt64(double value) {
  // NaN compares false with both limits, so it would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; every double below it truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  // The largest int64, 2^63 - 1, has no exact double, so the test is against 2^63 and includes it.
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // A plain range test does not depend on the locale, and leaves the bytes of UTF-8 sequences
    // alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vantry::provider::common
