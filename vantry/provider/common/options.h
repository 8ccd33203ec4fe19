// Readers of untyped provider options (the form that decoding a configuration
// gives) and the arithmetic that untrusted numbers from requests and replies
// need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantry/chat/provider_options.h"

namespace vantry::provider::common {

// The entry `name` of `options` when it holds an untyped JSON object; nullptr
// for no entry, a typed record or any other value. Borrowed from `options`.
const nlohmann::json* UntypedOptions(const chat::ProviderOptions& options, std::string_view name);
// Members of such an object, each read only when of the named kind: a text
// ("" otherwise), a number held as a 64-bit float (nullopt for an integer or
// any other kind), the text elements of a list in order (others skipped).
// `options` may be null.
std::string OptionText(const nlohmann::json* options, std::string_view key);
std::optional<double> OptionFloat(const nlohmann::json* options, std::string_view key);
std::vector<std::string> OptionTexts(const nlohmann::json* options, std::string_view key);

// A whole number taken from an untrusted 64-bit float: the part before the
// point, saturated at the limits of the type; NaN gives 0.
std::int64_t TruncateToInt64(double value);

// ASCII letters lower-cased; every other byte kept.
std::string ToLowerASCII(std::string_view s);

}  // namespace vantry::provider::common
