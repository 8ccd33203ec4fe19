#include "base/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strconv.h"
#include "base/text.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Go allows 10000 levels; native stacks (under sanitizers, on library
// threads) overflow well before that, so documents nest at most this deep.
constexpr int kMaxDepth = 1000;

// The rune at the start of s, or -1 (with size 1) for a byte that does not
// begin a valid UTF-8 sequence; a literal U+FFFD in the text is a valid rune.
int32_t RuneAt(std::string_view s, int* size) {
  DecodedRune d = DecodeRune(s);
  *size = d.size;
  if (d.rune == kRuneError && d.size == 1) return -1;
  return static_cast<int32_t>(d.rune);
}


// The length of the valid UTF-8 sequence at p (p[0] >= 0x80, avail bytes
// left), or 0 where Go's decoder reads RuneError of width 1: stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF and
// sequences cut short.
inline int MultiByteLen(const unsigned char* p, size_t avail) {
  const unsigned c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// Bytes Go's encoder writes as they are (htmlSafeSet / safeSet).
inline bool SafeByte(unsigned char c, bool html) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  return !html || (c != '<' && c != '>' && c != '&');
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Word-at-a-time byte classes: the high bit of each byte of the result marks
// a byte of the class. Borrows may mark bytes above a marked one, never below
// it, so the lowest mark is always exact (and "no mark" is exact).
inline uint64_t ZeroBytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
inline uint64_t BytesEqual(uint64_t w, unsigned char c) { return ZeroBytes(w ^ (kOnes * c)); }
// Non-ASCII, control, quote and backslash bytes.
inline uint64_t StringSpecials(uint64_t w) {
  return ((w | ((w - kOnes * 0x20) & ~w)) & kHighs) | BytesEqual(w, '"') | BytesEqual(w, '\\');
}
inline uint64_t Load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The index of the first byte from i on that StringSpecials (or, with html,
// the HTML characters) marks; n when none.
inline size_t SkipPlain(const unsigned char* p, size_t i, size_t n, bool html) {
#if defined(__SSE2__)
  // Signed, bytes from 0x80 compare below 0x20 along with the controls.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, space),
                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (bits != 0) return i + static_cast<size_t>(__builtin_ctz(bits));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = Load8(p + i);
    uint64_t m = StringSpecials(w);
    if (html) m |= BytesEqual(w, '<') | BytesEqual(w, '>') | BytesEqual(w, '&');
    if (m != 0) return i + (static_cast<size_t>(__builtin_ctzll(m)) >> 3);
  }
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c >= 0x80 || !SafeByte(c, html)) return i;
  }
  return n;
}

// Go's encodeState.string: the quoted JSON form of s, then `after` (a
// key's colon) unless it is 0.
void AppendQuoted(std::string& out, std::string_view s, bool html, char after = 0) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = SkipPlain(p, 0, n, html);
  if (i == n) {
    // Nothing to escape (most keys and ASCII texts): one resize, one copy.
    const size_t at = out.size();
    out.resize(at + n + (after ? 3 : 2));
    char* d = out.data() + at;
    d[0] = '"';
    if (n != 0) std::memcpy(d + 1, s.data(), n);
    d[n + 1] = '"';
    if (after) d[n + 2] = after;
    return;
  }
  out.reserve(out.size() + n + 3);
  out.push_back('"');
  size_t start = 0;
  for (;;) {
    i = SkipPlain(p, i, n, html);
    if (i >= n) break;
    // Runs of valid multi-byte runes are copied as they are, except U+2028
    // and U+2029 (E2 80 A8/A9), which Go always escapes.
    int len;
    while (i < n && p[i] >= 0x80 && (len = MultiByteLen(p + i, n - i)) != 0) {
      if (len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) break;
      i += static_cast<size_t>(len);
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80 && SafeByte(c, html)) continue;
    out.append(s.data() + start, i - start);
    if (c >= 0x80) {
      if (c == 0xE2 && MultiByteLen(p + i, n - i) == 3) {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
      } else {
        out.append("\\ufffd", 6);
        ++i;
      }
      start = i;
      continue;
    }
    char esc[6] = {'\\', static_cast<char>(c), 0, 0, 0, 0};
    size_t esc_len = 2;
    switch (c) {
      case '\\':
      case '"':
        break;
      case '\n':
        esc[1] = 'n';
        break;
      case '\r':
        esc[1] = 'r';
        break;
      case '\t':
        esc[1] = 't';
        break;
      default:
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = kHex[c >> 4];
        esc[5] = kHex[c & 0xF];
        esc_len = 6;
    }
    out.append(esc, esc_len);
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
  if (after) out.push_back(after);
}

// Go's scanner names an offending byte as a quoted rune ('x', '\n', 'ÿ').
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 0xF]);
      } else if (c >= 0x80 && (c < 0xA1 || c == 0xAD)) {
        s += "\\u00";
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 0xF]);
      } else {
        AppendRune(s, static_cast<Rune>(c));
      }
  }
  s.push_back('\'');
  return s;
}

Error SyntaxError(std::string msg) { return Error::Wrapping(std::move(msg), {Error(ErrSyntax)}); }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A type error's parts, so that the record it happened in can restate it in
// Go's struct-field form.
struct TypeErrorDetail : ErrorDetail {
  std::string value;
  std::string type;
  std::string struct_name;
  std::string field;
};

Error MakeTypeError(TypeErrorDetail d) {
  std::string msg = "json: cannot unmarshal " + d.value + " into Go ";
  if (d.struct_name.empty()) {
    msg += "value of type " + d.type;
  } else {
    msg += "struct field " + d.struct_name + "." + d.field + " of type " + d.type;
  }
  return Error::Wrapping(std::move(msg), {Error(ErrUnmarshalType)},
                         std::make_shared<TypeErrorDetail>(std::move(d)));
}

Error NumberError(const Value& v, std::string_view go_type) {
  return TypeError("number " + std::string(v.raw()), go_type);
}

// Go's ParseFloat range rule: overflow is an error, underflow reads as zero.
// from_chars reports both as out of range; the decimal position of the first
// non-zero digit, moved by the exponent, tells which. The exponent saturates
// far beyond any float's range, so that an absurd one cannot overflow the sum.
bool Underflows(std::string_view num) {
  constexpr int64_t kExpCap = int64_t{1} << 40;
  int64_t exp10 = 0;
  size_t e = num.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view ex = num.substr(e + 1);
    bool negative = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    for (char c : ex) exp10 = std::min(exp10 * 10 + (c - '0'), kExpCap);
    if (negative) exp10 = -exp10;
    num = num.substr(0, e);
  }
  if (!num.empty() && num[0] == '-') num.remove_prefix(1);
  size_t dot = num.find('.');
  std::string_view ip = num.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : num.substr(dot + 1);
  // The first non-zero digit stands just below 10^order.
  int64_t order;
  if (size_t nz = ip.find_first_not_of('0'); nz != std::string_view::npos) {
    order = static_cast<int64_t>(ip.size() - nz);
  } else if (size_t nz = fp.find_first_not_of('0'); nz != std::string_view::npos) {
    order = -static_cast<int64_t>(nz);
  } else {
    return true;  // all digits zero
  }
  return exp10 + order <= 0;
}

template <typename F>
Error ParseFloatInto(const Value& v, F& out, std::string_view go_type) {
  std::string_view t = v.raw();
  F f{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), f);
  if (r.ptr != t.data() + t.size()) return NumberError(v, go_type);
  if (r.ec == std::errc::result_out_of_range) {
    if (!Underflows(t)) return NumberError(v, go_type);
    f = t[0] == '-' ? -F(0) : F(0);
  } else if (r.ec != std::errc()) {
    return NumberError(v, go_type);
  }
  out = f;
  return {};
}

template <typename I>
Error DecodeInt(const Value& v, I& out, std::string_view go_type) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v.KindName(), go_type);
  std::string_view t = v.raw();
  I i{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), i);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return NumberError(v, go_type);
  out = i;
  return {};
}

const unsigned char* Base64Table() {
  static const auto* table = [] {
    static unsigned char t[256];
    std::memset(t, 0xFF, sizeof t);
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<unsigned char>(i);
    return t;
  }();
  return table;
}

Error Base64Error(size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

// Go's base64.StdEncoding.Decode: padding required, \r and \n skipped
// anywhere, trailing bits not checked.
Error DecodeBase64(std::string_view src, Bytes& dst) {
  const unsigned char* map = Base64Table();
  size_t si = 0;
  dst.clear();
  dst.reserve(src.size() / 4 * 3);
  for (;;) {
    unsigned char dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return {};
        return Base64Error(si - j);
      }
      unsigned char in = static_cast<unsigned char>(src[si++]);
      if (map[in] != 0xFF) {
        dbuf[j] = map[in];
        continue;
      }
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      if (in != '=') return Base64Error(si - 1);
      if (j < 2) return Base64Error(si - 1);
      if (j == 2) {
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == src.size()) return Base64Error(src.size());
        if (src[si] != '=') return Base64Error(si - 1);
        ++si;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si < src.size()) return Base64Error(si);
      dlen = j;
      end = true;
      break;
    }
    unsigned val = unsigned(dbuf[0]) << 18 | unsigned(dbuf[1]) << 12 | unsigned(dbuf[2]) << 6 | dbuf[3];
    unsigned char out[3] = {static_cast<unsigned char>(val >> 16), static_cast<unsigned char>(val >> 8),
                            static_cast<unsigned char>(val)};
    dst.insert(dst.end(), out, out + (dlen - 1));
    if (end) return {};
  }
}

void AppendBase64(std::string& out, std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = unsigned(p[i]) << 16 | unsigned(p[i + 1]) << 8 | p[i + 2];
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[v >> 12 & 63]);
    out.push_back(kAlpha[v >> 6 & 63]);
    out.push_back(kAlpha[v & 63]);
  }
  if (n - i == 1) {
    unsigned v = unsigned(p[i]) << 16;
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[v >> 12 & 63]);
    out += "==";
  } else if (n - i == 2) {
    unsigned v = unsigned(p[i]) << 16 | unsigned(p[i + 1]) << 8;
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[v >> 12 & 63]);
    out.push_back(kAlpha[v >> 6 & 63]);
    out.push_back('=');
  }
}

// Go's json.Compact of a text already known to be valid: white space outside
// strings dropped, <, >, & and U+2028/9 escaped when html is set.
void AppendCompact(std::string& out, std::string_view s, bool html) {
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '\\') {
      out.push_back(c);
      out.push_back(s[++i]);
      continue;
    }
    if (c == '"') in_string = false;
    if (html && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (html && static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 && (static_cast<unsigned char>(s[i + 2]) & ~1) == 0xA8) {
      out += "\\u202";
      out.push_back(kHex[s[i + 2] & 0xF]);
      i += 2;
      continue;
    }
    out.push_back(c);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsing

// A recursive-descent reader that follows Go's scanner, so that its errors
// read as Go's. With build unset it only validates.
class Parser {
 public:
  Parser(std::string_view text, bool build, std::size_t max_values = 0)
      : s_(text), build_(build), max_values_(max_values) {}

  Error Document(Value* root) {
    SkipSpace();
    if (Error err = ParseValue(root, 0)) return err;
    SkipSpace();
    if (i_ < s_.size()) return Invalid("after top-level value");
    return {};
  }

  // The first value only, as Go's json.Decoder reads one from a stream.
  Error FirstValue(Value* root) {
    SkipSpace();
    if (i_ >= s_.size()) return Error::New("EOF");
    Error err = ParseValue(root, 0);
    if (err && hit_end_) return Error::New("unexpected EOF");
    return err;
  }

 private:
  Error Eof() {
    hit_end_ = true;
    return SyntaxError("unexpected end of JSON input");
  }
  // The input ends inside a literal, a number or an escape. Go's scanner
  // feeds a space at the end, which such a token refuses in its own words.
  Error EofIn(std::string_view context) {
    hit_end_ = true;
    return SyntaxError("invalid character ' ' " + std::string(context));
  }
  Error Invalid(std::string_view context) {
    return SyntaxError("invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " " +
                       std::string(context));
  }
  // The error for the byte at i_ (or the end) in a given context.
  Error At(std::string_view context) { return i_ >= s_.size() ? EofIn(context) : Invalid(context); }

  void SkipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }

  Error ParseValue(Value* out, int depth) {
    if (i_ >= s_.size()) return Eof();
    if (max_values_ != 0 && ++values_ > max_values_) {
      return Errorf("{}: more than {}", W{ErrTooManyValues}, max_values_);
    }
    size_t start = i_;
    Error err;
    Value::Kind kind;
    switch (s_[i_]) {
      case '{':
        kind = Value::Kind::kObject;
        err = ParseObject(out, depth + 1);
        break;
      case '[':
        kind = Value::Kind::kArray;
        err = ParseArray(out, depth + 1);
        break;
      case '"':
        kind = Value::Kind::kString;
        err = ParseString(build_ ? &out->str_ : nullptr);
        break;
      case 't':
        kind = Value::Kind::kBool;
        err = Literal("true");
        if (build_) out->boolean_ = true;
        break;
      case 'f':
        kind = Value::Kind::kBool;
        err = Literal("false");
        break;
      case 'n':
        kind = Value::Kind::kNull;
        err = Literal("null");
        break;
      default:
        kind = Value::Kind::kNumber;
        err = ParseNumber();
    }
    if (err) return err;
    if (build_) {
      out->kind_ = kind;
      out->raw_ = s_.substr(start, i_ - start);
    }
    return {};
  }

  Error Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ < s_.size() && s_[i_] == word[k]) continue;
      if (k == 0) return Invalid("looking for beginning of value");
      return At("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
    }
    return {};
  }

  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  Error ParseNumber() {
    if (s_[i_] == '-') {
      ++i_;
      if (!Digit()) return At("in numeric literal");
    } else if (!Digit()) {
      return Invalid("looking for beginning of value");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digit()) return At("after decimal point in numeric literal");
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digit()) return At("in exponent of numeric literal");
      while (Digit()) ++i_;
    }
    return {};
  }

  // Reads the 4 hex digits of a \u escape at i_.
  Error Hex4(int32_t* r) {
    int32_t v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      int h = i_ < s_.size() ? HexVal(s_[i_]) : -1;
      if (h < 0) return At("in \\u hexadecimal character escape");
      v = v << 4 | h;
    }
    *r = v;
    return {};
  }

  // Reads a string at i_ (on its opening quote); decodes it into out when
  // given, as Go's unquote does.
  Error ParseString(std::string* out) {
    ++i_;
    if (out) out->clear();
    size_t run = i_;  // start of bytes not yet copied
    auto flush = [&] {
      if (out) out->append(s_.data() + run, i_ - run);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    for (;;) {
      i_ = SkipPlain(p, i_, s_.size(), false);
      if (i_ >= s_.size()) return Eof();
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        flush();
        ++i_;
        return {};
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        flush();
        ++i_;
        if (i_ >= s_.size()) return EofIn("in string escape code");
        char e = s_[i_++];
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': {
            int32_t r = 0;
            if (Error err = Hex4(&r)) return err;
            if (r >= 0xD800 && r < 0xE000) {
              int32_t r2 = -1;
              // A following \u escape completes a pair only when it is the
              // matching low half; otherwise it is read on its own.
              if (r < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                size_t save = i_;
                i_ += 2;
                int32_t lo = 0;
                bool hex_ok = true;
                for (int k = 0; k < 4; ++k) hex_ok = hex_ok && HexVal(s_[i_ + k]) >= 0;
                if (hex_ok && !Hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
                  r2 = lo;
                } else {
                  i_ = save;
                }
              }
              r = r2 >= 0 ? 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00) : kRuneError;
            }
            if (out) AppendRune(*out, r);
            run = i_;
            continue;
          }
          default:
            --i_;
            return Invalid("in string escape code");
        }
        if (out) out->push_back(plain);
        run = i_;
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      int size = MultiByteLen(p + i_, s_.size() - i_);
      if (size == 0) {
        flush();
        if (out) AppendRune(*out, kRuneError);
        ++i_;
        run = i_;
        continue;
      }
      i_ += static_cast<size_t>(size);
    }
  }

  Error ParseArray(Value* out, int depth) {
    if (depth > kMaxDepth) return SyntaxError("exceeded max depth");
    ++i_;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return {};
    }
    for (;;) {
      Value* item = build_ ? &out->items_.emplace_back() : nullptr;
      if (Error err = ParseValue(item, depth)) return err;
      SkipSpace();
      if (i_ >= s_.size()) return Eof();
      if (s_[i_] == ',') {
        ++i_;
        SkipSpace();
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return {};
      }
      return Invalid("after array element");
    }
  }

  Error ParseObject(Value* out, int depth) {
    if (depth > kMaxDepth) return SyntaxError("exceeded max depth");
    ++i_;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return {};
    }
    // Room for a few members at once in the first objects read (those of a
    // small reply, all of them), so that their lists do not grow member by
    // member; the later ones grow as they need, and so never hold more than
    // twice the room their members take.
    if (build_ && reserved_objects_ < kReservedObjects) {
      ++reserved_objects_;
      out->members_.reserve(4);
    }
    for (;;) {
      if (i_ >= s_.size()) return Eof();
      if (s_[i_] != '"') return Invalid("looking for beginning of object key string");
      Value::Member* m = build_ ? &out->members_.emplace_back() : nullptr;
      if (Error err = ParseString(m ? &m->key : nullptr)) return err;
      SkipSpace();
      if (i_ >= s_.size()) return Eof();
      if (s_[i_] != ':') return Invalid("after object key");
      ++i_;
      SkipSpace();
      if (Error err = ParseValue(m ? &m->value : nullptr, depth)) return err;
      SkipSpace();
      if (i_ >= s_.size()) return Eof();
      if (s_[i_] == ',') {
        ++i_;
        SkipSpace();
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return {};
      }
      return Invalid("after object key:value pair");
    }
  }

  std::string_view s_;
  bool build_;
  std::size_t max_values_;  // 0: no bound
  std::size_t values_ = 0;
  size_t i_ = 0;
  bool hit_end_ = false;
  static constexpr int kReservedObjects = 64;
  int reserved_objects_ = 0;
};

struct Document::Impl {
  std::string text;
  Value root;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;
const Value& Document::root() const { return impl_->root; }

Result<Document> Parse(std::string text, ParseOptions options) {
  Document doc;
  doc.impl_->text = std::move(text);
  Parser p(doc.impl_->text, true, options.max_values);
  if (Error err = p.Document(&doc.impl_->root)) return err;
  return doc;
}

Result<Document> ParseFirst(std::string text, ParseOptions options) {
  Document doc;
  doc.impl_->text = std::move(text);
  Parser p(doc.impl_->text, true, options.max_values);
  if (Error err = p.FirstValue(&doc.impl_->root)) return err;
  return doc;
}

Result<std::string> Compact(std::string_view text, bool escape_html) {
  Parser p(text, false);
  if (Error err = p.Document(nullptr)) return err;
  std::string out;
  out.reserve(text.size());
  AppendCompact(out, text, escape_html);
  return out;
}

bool FoldEqual(std::string_view name, std::string_view key) {
  size_t t = 0;
  for (char sc : name) {
    if (t >= key.size()) return false;
    auto sb = static_cast<unsigned char>(sc);
    auto tb = static_cast<unsigned char>(key[t]);
    if (tb < 0x80) {
      ++t;
      if (sb == tb) continue;
      unsigned char up = sb & 0xDF;
      if (up >= 'A' && up <= 'Z' && up == (tb & 0xDF)) continue;
      return false;
    }
    int size;
    int32_t r = RuneAt(key.substr(t), &size);
    t += size;
    if ((sb == 's' || sb == 'S') && r == 0x017F) continue;
    if ((sb == 'k' || sb == 'K') && r == 0x212A) continue;
    return false;
  }
  return t == key.size();
}

const Value* Value::Find(std::string_view key) const {
  const Value* folded = nullptr;
  const Value* exact = nullptr;
  for (const Member& m : members_) {
    if (m.key == key) {
      exact = &m.value;
    } else if (FoldEqual(key, m.key)) {
      folded = &m.value;
    }
  }
  return exact ? exact : folded;
}

const char* Value::KindName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// ---------------------------------------------------------------------------
// Decoding

Error TypeError(std::string_view go_value, std::string_view go_type) {
  TypeErrorDetail d;
  d.value = go_value;
  d.type = go_type;
  return MakeTypeError(std::move(d));
}

std::function<Error(const Value&)> Int64(std::int64_t& out) {
  return [&out](const Value& v) -> Error {
    if (Error err = Decode(v, out); !err) return {};
    if (v.is_number()) return TypeError("number " + std::string(v.raw()), "int64");
    return TypeError(v.KindName(), "int64");
  };
}

namespace detail {
std::string_view GoName(const std::string*) { return "string"; }
std::string_view GoName(const bool*) { return "bool"; }
std::string_view GoName(const int*) { return "int"; }
std::string_view GoName(const long*) { return "int"; }
std::string_view GoName(const long long*) { return "int"; }
std::string_view GoName(const unsigned*) { return "uint"; }
std::string_view GoName(const unsigned long*) { return "uint64"; }
std::string_view GoName(const unsigned long long*) { return "uint64"; }
std::string_view GoName(const double*) { return "float64"; }
std::string_view GoName(const float*) { return "float32"; }
std::string_view GoName(const Bytes*) { return "[]uint8"; }
std::string_view GoName(const RawMessage*) { return "json.RawMessage"; }
}  // namespace detail

Error Decode(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v.KindName(), "string");
  out = v.str();
  return {};
}

Error Decode(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(v.KindName(), "bool");
  out = v.boolean();
  return {};
}

Error Decode(const Value& v, int& out) { return DecodeInt(v, out, "int"); }
Error Decode(const Value& v, long& out) { return DecodeInt(v, out, "int"); }
Error Decode(const Value& v, long long& out) { return DecodeInt(v, out, "int"); }
Error Decode(const Value& v, unsigned& out) { return DecodeInt(v, out, "uint"); }
Error Decode(const Value& v, unsigned long& out) { return DecodeInt(v, out, "uint64"); }
Error Decode(const Value& v, unsigned long long& out) { return DecodeInt(v, out, "uint64"); }

Error Decode(const Value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v.KindName(), "float64");
  return ParseFloatInto(v, out, "float64");
}

Error Decode(const Value& v, float& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v.KindName(), "float32");
  return ParseFloatInto(v, out, "float32");
}

Error Decode(const Value& v, Bytes& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (v.is_string()) {
    Bytes b;
    if (Error err = DecodeBase64(v.str(), b)) return err;
    out = std::move(b);
    return {};
  }
  if (v.is_array()) {
    // Go also reads a []byte from an array of numbers.
    out.assign(v.items().size(), 0);
    Error first;
    for (size_t k = 0; k < v.items().size(); ++k) {
      Error err = DecodeInt(v.items()[k], out[k], "uint8");
      if (err && !first) first = err;
    }
    return first;
  }
  return TypeError(v.KindName(), "[]uint8");
}

Error Decode(const Value& v, RawMessage& out) {
  out.text.assign(v.raw());
  return {};
}

Error Field::CallFn(const Value& v, void* p) {
  return (*static_cast<const std::function<Error(const Value&)>*>(p))(v);
}

Error DecodeObject(const Value& v, std::string_view go_type, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v.KindName(), go_type);
  Error first;
  for (const Value::Member& m : v.members()) {
    const Field* f = nullptr;
    for (const Field& fd : fields) {
      if (fd.name() == m.key) {
        f = &fd;
        break;
      }
    }
    if (!f) {
      for (const Field& fd : fields) {
        if (FoldEqual(fd.name(), m.key)) {
          f = &fd;
          break;
        }
      }
    }
    if (!f) continue;
    Error err = f->Read(m.value);
    if (!err || first) continue;
    // Restate a type error with the struct and the path of fields, as Go
    // does: the innermost struct's name, the field names from the outside in.
    if (auto* d = dynamic_cast<const TypeErrorDetail*>(err.detail())) {
      TypeErrorDetail nd = *d;
      if (nd.struct_name.empty()) {
        size_t dot = go_type.rfind('.');
        nd.struct_name = std::string(dot == std::string_view::npos ? go_type : go_type.substr(dot + 1));
        nd.field = std::string(f->name());
      } else {
        nd.field = std::string(f->name()) + "." + nd.field;
      }
      err = MakeTypeError(std::move(nd));
    }
    first = std::move(err);
  }
  return first;
}

// ---------------------------------------------------------------------------
// Writing

void Writer::BeginObject() {
  Sep();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  Sep();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  Sep();
  AppendQuoted(out_, key, opts_.escape_html, ':');
  need_comma_ = false;
}

void Writer::Null() {
  Sep();
  out_ += "null";
}

void Writer::Bool(bool b) {
  Sep();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t i) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t u) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

namespace {
// Go's floatEncoder for bit size 64 or 32.
void AppendGoFloat(std::string& out, double f, int bits) {
  double a = std::fabs(f);
  char fmt = 'f';
  if (a != 0) {
    if (bits == 64 ? (a < 1e-6 || a >= 1e21)
                   : (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)) {
      fmt = 'e';
    }
  }
  size_t start = out.size();
  AppendFloat(out, f, fmt, -1, bits);
  if (fmt == 'e') {
    size_t n = out.size() - start;
    char* b = out.data() + start;
    if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
      b[n - 2] = b[n - 1];
      out.pop_back();
    }
  }
}
}  // namespace

void Writer::Float64(double f) {
  Sep();
  if (!std::isfinite(f)) {
    Fail(Error::Wrapping("json: unsupported value: " + FormatFloat(f, 'g', -1, 64),
                         {Error(ErrUnsupportedValue)}));
    out_ += "null";
    return;
  }
  AppendGoFloat(out_, f, 64);
}

void Writer::Float32(float f) {
  Sep();
  if (!std::isfinite(f)) {
    Fail(Error::Wrapping("json: unsupported value: " + FormatFloat(f, 'g', -1, 32),
                         {Error(ErrUnsupportedValue)}));
    out_ += "null";
    return;
  }
  AppendGoFloat(out_, f, 32);
}

void Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(out_, s, opts_.escape_html);
}

void Writer::Base64(std::string_view bytes) {
  Sep();
  out_.push_back('"');
  AppendBase64(out_, bytes);
  out_.push_back('"');
}

void Write(Writer& w, const Bytes& b) {
  w.Base64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void Writer::Raw(std::string_view text) {
  Sep();
  if (text.empty()) {
    out_ += "null";
    return;
  }
  Parser p(text, false);
  if (Error err = p.Document(nullptr)) {
    Fail(Error::Wrapping("json: error calling MarshalJSON for type json.RawMessage: " + err.message(),
                         {err}));
    out_ += "null";
    return;
  }
  AppendCompact(out_, text, opts_.escape_html);
}

void Writer::Encoded(std::string_view json) {
  Sep();
  out_ += json;
}

void Writer::Generic(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      Null();
      return;
    case Value::Kind::kBool:
      Bool(v.boolean());
      return;
    case Value::Kind::kString:
      String(v.str());
      return;
    case Value::Kind::kNumber: {
      double f = 0;
      if (Error err = ParseFloatInto(v, f, "float64")) {
        Fail(std::move(err));
        Null();
        return;
      }
      Float64(f);
      return;
    }
    case Value::Kind::kArray:
      BeginArray();
      for (const Value& item : v.items()) Generic(item);
      EndArray();
      return;
    case Value::Kind::kObject: {
      // A Go map: one entry per key (the last one read), keys in byte order.
      std::vector<const Value::Member*> ms;
      ms.reserve(v.members().size());
      for (const Value::Member& m : v.members()) ms.push_back(&m);
      std::stable_sort(ms.begin(), ms.end(), [](auto* a, auto* b) { return a->key < b->key; });
      BeginObject();
      for (size_t k = 0; k < ms.size(); ++k) {
        if (k + 1 < ms.size() && ms[k + 1]->key == ms[k]->key) continue;
        Key(ms[k]->key);
        Generic(ms[k]->value);
      }
      EndObject();
      return;
    }
  }
}

namespace {
template <typename J>
void WriteNlohmann(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.Float64(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      w.Base64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return;
    }
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteNlohmann(w, item);
      w.EndArray();
      return;
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<const std::string*, const J*>> ms;
      for (auto it = v.begin(); it != v.end(); ++it) ms.emplace_back(&it.key(), &it.value());
      std::stable_sort(ms.begin(), ms.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
      w.BeginObject();
      for (auto& [k, val] : ms) {
        w.Key(*k);
        WriteNlohmann(w, *val);
      }
      w.EndObject();
      return;
    }
  }
}
}  // namespace

void Writer::Generic(const nlohmann::ordered_json& v) { WriteNlohmann(*this, v); }
void Writer::Generic(const nlohmann::json& v) { WriteNlohmann(*this, v); }

namespace {
// The first number, in document order, that float64 cannot hold: Go decodes
// every member into the map, also one a later duplicate key replaces, and
// reports the first such number.
Error FirstUnreadableNumber(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNumber: {
      double f = 0;
      return ParseFloatInto(v, f, "float64");
    }
    case Value::Kind::kArray:
      for (const Value& item : v.items()) {
        if (Error err = FirstUnreadableNumber(item)) return err;
      }
      return {};
    case Value::Kind::kObject:
      for (const Value::Member& m : v.members()) {
        if (Error err = FirstUnreadableNumber(m.value)) return err;
      }
      return {};
    default:
      return {};
  }
}
}  // namespace

Result<std::string> CanonicalJSON(std::string text) {
  Result<Document> doc = Parse(std::move(text));
  if (!doc.ok()) return doc.error();
  if (Error err = FirstUnreadableNumber(doc->root())) return err;
  Writer w;
  w.Generic(doc->root());
  if (Error err = w.error()) return err;
  return std::move(w).str();
}

}  // namespace base::json
