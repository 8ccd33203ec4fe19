// Keys never reach error texts: every vendor text that goes into an error
// passes through RedactKey first.
#pragma once

#include <string>
#include <string_view>

namespace vantry::provider::common {

// `text` with every occurrence of the API key `key` replaced by "REDACTED",
// so that a vendor's text that quotes the key (an error body, a stream's error
// event) never carries it into an error. When `cut` (the text is the start of
// a longer body), an end that could begin the key is replaced too. An empty
// key changes nothing.
std::string RedactKey(std::string_view text, std::string_view key, bool cut = false);

}  // namespace vantry::provider::common
