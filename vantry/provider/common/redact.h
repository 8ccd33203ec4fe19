// Keys never reach error texts: every vendor text that goes into an error
// passes through RedactKey first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantry::provider::common {

// Keys at least this long are hidden wherever they occur; shorter ones only
// where they stand as a token of their own.
inline constexpr std::size_t kRedactAnywhereKeyBytes = 8;

// `text` with the API key `key` replaced by "REDACTED", so that a vendor's
// text that quotes the key (an error body, a stream's error event) never
// carries it into an error. A key of kRedactAnywhereKeyBytes or more is
// replaced wherever it occurs; a shorter one (one letter is common for local
// servers) only where it does not extend a run of ASCII letters and digits on
// either side, so that no word of the text is garbled. When `cut` (the text
// is the start of a longer one), an end that could begin the key is replaced
// too, by the same rule. An empty key changes nothing.
std::string RedactKey(std::string_view text, std::string_view key, bool cut = false);

// The text of a failed reply or stream error that goes into an error:
// `cleaned` (chat::SanitizeErrorBody of the vendor's text, which the failure
// is classified on) with the key hidden by RedactKey, the end cut by
// SanitizeErrorBody's truncation or, when `cut`, by the read of the body's
// first bytes, treated as a cut text.
std::string RedactCleaned(std::string_view cleaned, std::string_view key, bool cut = false);

}  // namespace vantry::provider::common
