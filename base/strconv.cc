#include "base/strconv.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

namespace base {
namespace {

// A decimal in Go's ftoa form: digits d (no trailing zeros; empty for zero)
// with the decimal point dp places from the left: value = 0.d * 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

// Parses the output of to_chars in scientific form ("1.2345e+06").
Digits FromScientific(std::string_view s) {
  Digits out;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d.push_back(s[i]);
  }
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  out.dp = exp + 1;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) out.dp = 0;
  return out;
}

// Shortest digits of a finite, non-negative v.
Digits Shortest(double v, int bit_size) {
  std::array<char, 64> buf;
  std::to_chars_result r = bit_size == 32
      ? std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(v),
                      std::chars_format::scientific)
      : std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  return FromScientific(std::string_view(buf.data(), r.ptr - buf.data()));
}

// v correctly rounded to n significant digits (n >= 1).
Digits Rounded(double v, int n) {
  std::vector<char> buf(static_cast<size_t>(n) + 32);
  std::to_chars_result r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, n - 1);
  return FromScientific(std::string_view(buf.data(), r.ptr - buf.data()));
}

// Go's fmtE: d.ddde±dd with prec digits after the point.
void FmtE(std::string& dst, bool neg, const Digits& digs, int prec, char fmt) {
  if (neg) dst.push_back('-');
  const int nd = static_cast<int>(digs.d.size());
  dst.push_back(nd == 0 ? '0' : digs.d[0]);
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      dst.append(digs.d, 1, m - 1);
      i = m;
    }
    for (; i <= prec; ++i) dst.push_back('0');
  }
  dst.push_back(fmt);
  int exp = nd == 0 ? 0 : digs.dp - 1;
  if (exp < 0) {
    dst.push_back('-');
    exp = -exp;
  } else {
    dst.push_back('+');
  }
  if (exp < 10) {
    dst.push_back('0');
    dst.push_back(static_cast<char>('0' + exp));
  } else {
    dst += std::to_string(exp);
  }
}

// Go's fmtF: %f with prec digits after the point.
void FmtF(std::string& dst, bool neg, const Digits& digs, int prec) {
  if (neg) dst.push_back('-');
  const int nd = static_cast<int>(digs.d.size());
  if (digs.dp > 0) {
    int m = std::min(nd, digs.dp);
    dst.append(digs.d, 0, m);
    for (; m < digs.dp; ++m) dst.push_back('0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = digs.dp + i - 1;
      dst.push_back(j >= 0 && j < nd ? digs.d[j] : '0');
    }
  }
}

}  // namespace

void AppendFloat(std::string& dst, double v, char fmt, int prec, int bit_size) {
  if (bit_size == 32) v = static_cast<float>(v);
  if (std::isnan(v)) {
    dst += "NaN";
    return;
  }
  if (std::isinf(v)) {
    dst += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  const bool neg = std::signbit(v);
  const double a = std::fabs(v);
  const bool shortest = prec < 0;
  Digits digs;
  if (shortest) {
    digs = Shortest(a, bit_size);
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(static_cast<int>(digs.d.size()) - 1, 0);
        break;
      case 'f':
        prec = std::max(static_cast<int>(digs.d.size()) - digs.dp, 0);
        break;
      default:
        prec = static_cast<int>(digs.d.size());
        break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E': {
        // Exact, correctly rounded: the C library's own digits.
        std::vector<char> buf(static_cast<size_t>(prec) + 32);
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                               std::chars_format::scientific, prec);
        std::string_view s(buf.data(), r.ptr - buf.data());
        size_t start = dst.size();
        dst += s;
        if (fmt == 'E') std::replace(dst.begin() + static_cast<long>(start), dst.end(), 'e', 'E');
        return;
      }
      case 'f': {
        std::vector<char> buf(static_cast<size_t>(prec) + 330);
        auto r =
            std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
        dst.append(buf.data(), r.ptr - buf.data());
        return;
      }
      default:
        if (prec == 0) prec = 1;
        digs = a == 0 ? Digits{} : Rounded(a, prec);
        break;
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(dst, neg, digs, prec, fmt);
      return;
    case 'f':
      FmtF(dst, neg, digs, prec);
      return;
    default: {
      const int nd = static_cast<int>(digs.d.size());
      int eprec = prec;
      if (eprec > nd && nd >= digs.dp) eprec = nd;
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(dst, neg, digs, prec - 1, fmt == 'G' ? 'E' : 'e');
        return;
      }
      if (prec > digs.dp) prec = nd;
      FmtF(dst, neg, digs, std::max(prec - digs.dp, 0));
      return;
    }
  }
}

std::string FormatFloat(double v, char fmt, int prec, int bit_size) {
  std::string s;
  AppendFloat(s, v, fmt, prec, bit_size);
  return s;
}

std::string FormatFloatV(double v, int bit_size) { return FormatFloat(v, 'g', -1, bit_size); }

std::string FormatInt(int64_t i, int base) {
  std::array<char, 72> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), i, base);
  return std::string(buf.data(), r.ptr);
}

std::string FormatUint(uint64_t u, int base) {
  std::array<char, 72> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), u, base);
  return std::string(buf.data(), r.ptr);
}

std::string Itoa(int64_t i) { return FormatInt(i, 10); }

}  // namespace base
