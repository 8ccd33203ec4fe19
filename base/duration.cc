#include "base/duration.h"

#include <cstdint>

#include "base/json.h"
#include "base/text.h"

namespace base {
namespace {

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// The time package's own quoting for its error texts: printable ASCII as is
// (with \" and \\), every byte of anything else as \xHH. It differs from Quote.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    const int size = b0 < kRuneSelf ? 1 : DecodeRune(s).size;
    if (b0 >= kRuneSelf || b0 < ' ') {
      for (int i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    } else {
      if (b0 == '"' || b0 == '\\') out += '\\';
      out += static_cast<char>(b0);
    }
    s.remove_prefix(size);
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) { return Error::New("time: invalid duration " + TimeQuote(orig)); }

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60 * uint64_t{1000000000};
  if (u == "h") return 3600 * uint64_t{1000000000};
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes v's digits before `end`, returning the new start (Go's fmtInt).
char* FormatInt(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

// Writes the fraction of v / 10^prec without trailing zeros (and without the
// point when it is zero) before `end`; v becomes the integer part (Go's fmtFrac).
char* FormatFrac(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  // Go's arithmetic is unsigned and wraps the same way.
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kTwo63 / 10) return Invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwo63) return Invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return Invalid(orig);
    // Unit: everything up to the next number.
    for (i = 0; i < s.size() && !(s[i] == '.' || IsDigit(s[i])); ++i) {
    }
    if (i == 0) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Error::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    }
    if (v > kTwo63 / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of hours nanosecond-accurate.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return Invalid(orig);
    }
    d += v;
    if (d > kTwo63) return Invalid(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kTwo63 - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(d));
}

std::string FormatDuration(Duration d) {
  // Largest: "-2562047h47m16.854775808s".
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec = 0;
    *--w = 's';
    if (u < 1000) {
      *--w = 'n';
    } else if (u < 1000000) {
      prec = 3;
      *--w = '\xb5';  // U+00B5 micro sign
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFrac(w, u, prec);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    w = FormatFrac(w, u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

void WriteDurationText(json::Writer& w, Duration d) { w.String(FormatDuration(d)); }

Result<Duration> DecodeDurationText(const json::Value& v) {
  std::string text;
  if (Error err = json::Decode(v, text)) return Errorf("duration must be a string: {}", W{err});
  return ParseDuration(text);
}

}  // namespace base
