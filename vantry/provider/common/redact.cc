#include "vantry/provider/common/redact.h"

#include <algorithm>

namespace vantry::provider::common {

std::string RedactKey(std::string_view text, std::string_view key, bool cut) {
  constexpr std::string_view kRedacted = "REDACTED";
  if (key.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, pos)) {
    out.append(text.substr(pos, at - pos));
    out += kRedacted;
    pos = at + key.size();
  }
  if (cut) {
    // The longest end of the text that begins the key: the body may go on
    // with the rest of it.
    for (std::size_t n = std::min(key.size() - 1, text.size()); n > 0; --n) {
      if (text.ends_with(key.substr(0, n))) {
        std::size_t start = std::max(text.size() - n, pos);
        out.append(text.substr(pos, start - pos));
        out += kRedacted;
        return out;
      }
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace vantry::provider::common
