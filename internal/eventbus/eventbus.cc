/*
 * Checks a reply subject in two passes, first byte by byte, then token by token between the dots.
 */
#include "internal/eventbus/eventbus.h"

namespace ostrel::eventbus {

bool RefusedReplySubject(std::string_view subject) {
  if (subject.starts_with('$')) return true;
  for (char c : subject) {
    // Unsigned, or UTF-8 bytes above 0x7f could compare as negative and be refused.
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7f) return true;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = subject.find('.', start);
    std::string_view token = subject.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (token == "*" || token == ">") return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

}  // namespace ostrel::eventbus
