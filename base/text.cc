#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace base {
namespace {

struct PrintRange {
  uint32_t lo, hi;
};

struct FoldRun {
  uint32_t lo, hi;
  int32_t even_delta, odd_delta;
};

#include "base/text_tables.inc"

constexpr char kLowerHex[] = "0123456789abcdef";

bool ValidRune(Rune r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// The width of a rune given its first byte (0 for a byte that cannot start
// one) and the range its second byte must fall in, as in Go's utf8 tables.
struct Lead {
  int size;
  unsigned char lo, hi;
};

Lead LeadOf(unsigned char b) {
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// strconv's appendEscapedRune for a valid rune inside double quotes.
void AppendEscapedRune(std::string& out, Rune r) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  const int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < kRuneSelf) return {b0, 1};
  const Lead lead = LeadOf(b0);
  if (lead.size == 0 || static_cast<int>(s.size()) < lead.size) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lead.lo || b1 > lead.hi) return {kRuneError, 1};
  Rune r = b0 & (0xFF >> (lead.size + 1));
  r = (r << 6) | (b1 & 0x3F);
  for (int i = 2; i < lead.size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, lead.size};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < kRuneSelf) return {last, 1};
  // Step back to the nearest byte that can start a rune, at most 4 bytes.
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  const DecodedRune d = DecodeRune(s.substr(start));
  if (start + static_cast<size_t>(d.size) != end) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, Rune r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;  // the previous byte belonged to an invalid run
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      if (!in_invalid) out += replacement;
      in_invalid = true;
    } else {
      out += s.substr(0, d.size);
      in_invalid = false;
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool IsSpace(Rune r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(Rune r) {
  const auto* it = std::lower_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                                    [](const PrintRange& p, Rune v) { return p.hi < v; });
  return it != std::end(kPrintRanges) && it->lo <= r;
}

Rune SimpleFold(Rune r) {
  const auto* it = std::lower_bound(std::begin(kFoldRuns), std::end(kFoldRuns), r,
                                    [](const FoldRun& f, Rune v) { return f.hi < v; });
  if (it == std::end(kFoldRuns) || it->lo > r) return r;
  const int32_t delta = (r - it->lo) % 2 == 0 ? it->even_delta : it->odd_delta;
  return static_cast<Rune>(static_cast<int32_t>(r) + delta);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    DecodedRune d{b0, 1};
    if (b0 >= kRuneSelf) d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      AppendHexByte(out, b0);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;  // start of the current field
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

bool EqualFold(std::string_view s, std::string_view t) {
  auto next = [](std::string_view& v) {
    const DecodedRune d = DecodeRune(v);
    v.remove_prefix(d.size);
    return d.rune;
  };
  while (!s.empty() && !t.empty()) {
    Rune sr = next(s);
    Rune tr = next(t);
    if (sr == tr) continue;
    if (tr < sr) std::swap(sr, tr);
    if (tr < kRuneSelf) {
      if (sr >= 'A' && sr <= 'Z' && tr == sr + 'a' - 'A') continue;
      return false;
    }
    // SimpleFold walks the orbit upwards and wraps to its smallest member.
    Rune r = SimpleFold(sr);
    while (r != sr && r < tr) r = SimpleFold(r);
    if (r == tr) continue;
    return false;
  }
  return s == t;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // One piece per UTF-8 sequence; the last piece keeps the rest unchanged,
    // an invalid last byte included.
    while (!s.empty()) {
      const DecodedRune d = DecodeRune(s);
      if ((n > 0 && static_cast<int>(out.size()) == n - 1) || static_cast<size_t>(d.size) == s.size()) {
        out.emplace_back(s);
        break;
      }
      if (d.rune == kRuneError) {
        out.emplace_back();
        AppendRune(out.back(), kRuneError);
      } else {
        out.emplace_back(s.substr(0, d.size));
      }
      s.remove_prefix(d.size);
    }
    return out;
  }
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    const size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

}  // namespace base
