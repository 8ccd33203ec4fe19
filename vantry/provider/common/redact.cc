#include "vantry/provider/common/redact.h"

#include <algorithm>

namespace vantry::provider::common {
namespace {

constexpr std::string_view kRedacted = "REDACTED";

// What chat::SanitizeErrorBody appends to a text it cut at 300 bytes.
constexpr std::string_view kTruncated = "\u2026 (truncated)";
constexpr std::size_t kSnippetBytes = 300;

bool IsWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string RedactKey(std::string_view text, std::string_view key, bool cut) {
  if (key.empty()) return std::string(text);
  const bool anywhere = key.size() >= kRedactAnywhereKeyBytes;
  // A short key stands alone where its first and last bytes do not join a
  // letter or digit of the text around it.
  auto opens = [&](std::size_t at) {
    return anywhere || at == 0 || !IsWordByte(key.front()) || !IsWordByte(text[at - 1]);
  };
  auto closes = [&](std::size_t end) {
    return anywhere || end == text.size() || !IsWordByte(key.back()) || !IsWordByte(text[end]);
  };
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, std::max(pos, at + 1))) {
    if (!opens(at) || !closes(at + key.size())) continue;
    out.append(text.substr(pos, at - pos));
    out += kRedacted;
    pos = at + key.size();
  }
  if (cut) {
    // The longest end of the text that begins the key: the text may go on
    // with the rest of it.
    for (std::size_t n = std::min(key.size() - 1, text.size()); n > 0; --n) {
      const std::size_t from = text.size() - n;
      if (text.ends_with(key.substr(0, n)) && opens(from)) {
        std::size_t start = std::max(from, pos);
        out.append(text.substr(pos, start - pos));
        out += kRedacted;
        return out;
      }
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::string RedactCleaned(std::string_view cleaned, std::string_view key, bool cut) {
  if (cleaned.size() == kSnippetBytes + kTruncated.size() && cleaned.ends_with(kTruncated)) {
    return RedactKey(cleaned.substr(0, kSnippetBytes), key, true) + std::string(kTruncated);
  }
  return RedactKey(cleaned, key, cut);
}

}  // namespace vantry::provider::common
