#include "vantry/chat/errors.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vantry::chat {
namespace {

constexpr std::size_t maxErrorBodySnippet = 300;

bool HasPrefixFold(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string SanitizeErrorBody(std::string_view body) {
  std::string_view text = base::TrimSpace(body);
  if (text.empty()) return {};
  if (HasPrefixFold(text, "<!doctype html") || HasPrefixFold(text, "<html")) {
    return fmt::format("(html error page, {} bytes)", text.size());
  }
  if (text.size() <= maxErrorBodySnippet) return std::string(text);
  std::string out(text.substr(0, maxErrorBodySnippet));
  out += "\u2026 (truncated)";
  return out;
}

}  // namespace vantry::chat
