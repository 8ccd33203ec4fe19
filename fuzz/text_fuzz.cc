// Go's text helpers over bytes from outside: %q quoting (strconv.Quote) with
// its round trip, UTF-8 decoding both ways, ToValidUTF8, TrimSpace, Fields,
// EqualFold, SplitN and SimpleFold, each with its laws.
//
// Input: a text, then NUL-separated a separator for SplitN.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz/check.h"

namespace {

// Maps a hex digit of either case to 0 through 15 and other characters to -1, which Unquote tests
// before adding the digit to its value.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a Go double-quoted literal as Quote writes it; nullopt when it is not
// one.
std::optional<std::string> Unquote(std::string_view q) {
  // The size test matters for a lone quote character, which is both front and back and would
  // otherwise read as an empty literal.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (++i >= q.size()) return std::nullopt;
    char e = q[i];
    static constexpr std::string_view kSimple = "abfnrtv\\\"";
    static constexpr std::string_view kValues = "\a\b\f\n\r\t\v\\\"";
    // The two tables run in parallel: n is at index 3 of kSimple, and the newline is at index 3 of
    // kValues.
    if (std::size_t k = kSimple.find(e); k != std::string_view::npos) {
      out += kValues[k];
      continue;
    }
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    // The last digit sits at i + digits, so that index must lie inside q. For \x41 alone, q has 4
    // characters, i is 1 and 1 + 2 = 3 still fits. An unknown escape letter leaves digits at 0 and
    // is refused.
    if (digits == 0 || i + digits >= q.size()) return std::nullopt;
    uint32_t v = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      int h = Hex(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > base::kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      base::AppendRune(out, v);
    }
  }
  return out;
}

void CheckRunes(std::string_view s) {
  // Forward decoding covers every byte; valid runes re-encode to their bytes.
  std::vector<base::DecodedRune> forward;
  for (std::size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    // A size of at least 1 keeps the loop moving, and the upper bound keeps the next substr(i) in
    // range.
    FUZZ_CHECK(r.size >= 1 && r.size <= 4 && i + r.size <= s.size(), "rune size {}", r.size);
    // The replacement rune can also stand in the text as itself, three bytes long. Only the error
    // rune with another size marks invalid input, and that must consume exactly one byte.
    if (r.rune != base::kRuneError || r.size == 3) {
      std::string enc;
      base::AppendRune(enc, r.rune);
      FUZZ_CHECK(enc == s.substr(i, r.size), "rune U+{:04X} does not re-encode to its bytes", uint32_t(r.rune));
    } else {
      FUZZ_CHECK(r.size == 1, "an invalid rune takes {} bytes", r.size);
    }
    forward.push_back(r);
    i += r.size;
  }
  bool valid = base::ValidUTF8(s);
  bool all_good = true;
  for (const auto& r : forward) all_good = all_good && !(r.rune == base::kRuneError && r.size == 1);
  FUZZ_CHECK(valid == all_good, "ValidUTF8 disagrees with DecodeRune");
  // Backward decoding of a valid text gives the same runes.
  if (valid) {
    std::size_t end = s.size();
    // The test reads k before lowering it, so k runs from the last rune down to 0 without
    // wrapping, while end moves back by each decoded size.
    for (std::size_t k = forward.size(); k-- > 0;) {
      base::DecodedRune r = base::DecodeLastRune(s.substr(0, end));
      FUZZ_CHECK(r.rune == forward[k].rune && r.size == forward[k].size, "DecodeLastRune differs");
      end -= r.size;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string_view> parts = ostrel::fuzz::SplitParts(ostrel::fuzz::Text(data, size), 2);
  std::string_view s = parts[0];
  std::string_view sep = parts.size() > 1 ? parts[1] : std::string_view(",");

  std::string quoted = base::Quote(s);
  FUZZ_CHECK(base::ValidUTF8(quoted), "Quote writes invalid UTF-8");
  std::optional<std::string> unquoted = Unquote(quoted);
  // The input may hold invalid bytes, and these too must come back unchanged. The optional is
  // tested before it is read.
  FUZZ_CHECK(unquoted && *unquoted == s, "Quote does not round-trip: {}", quoted);

  CheckRunes(s);

  std::string valid = base::ToValidUTF8(s, "\xEF\xBF\xBD");
  FUZZ_CHECK(base::ValidUTF8(valid), "ToValidUTF8 leaves invalid bytes");
  // The second replacement differs from the first, so a run that was left invalid would show up as
  // a question mark.
  FUZZ_CHECK(base::ToValidUTF8(valid, "?") == valid, "ToValidUTF8 is not idempotent");
  if (base::ValidUTF8(s)) FUZZ_CHECK(valid == s, "ToValidUTF8 changes a valid text");

  std::string_view trimmed = base::TrimSpace(s);
  FUZZ_CHECK(base::TrimSpace(trimmed) == trimmed, "TrimSpace is not idempotent");
  // A text of nothing but space trims to an empty view, which find reports at 0, so it passes.
  FUZZ_CHECK(s.find(trimmed) != std::string_view::npos, "TrimSpace is no part of its input");

  std::vector<std::string_view> fields = base::Fields(s);
  std::string joined;
  for (std::string_view f : fields) {
    FUZZ_CHECK(!f.empty() && base::TrimSpace(f) == f, "a field with space: {}", f);
    // Fields were just checked to be nonempty, so joined is empty only before the first one and
    // gets no leading space.
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  std::vector<std::string_view> refields = base::Fields(joined);
  FUZZ_CHECK(refields == fields, "Fields of the joined fields differ");

  FUZZ_CHECK(base::EqualFold(s, s), "EqualFold is not reflexive");
  std::string swapped(s);
  for (char& c : swapped) {
    // Only ASCII letters change case; the bytes of longer UTF-8 sequences fall outside both ranges
    // and stay as they are.
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  }
  FUZZ_CHECK(base::EqualFold(s, swapped), "EqualFold misses an ASCII case change");
  FUZZ_CHECK(base::EqualFold(s, sep) == base::EqualFold(sep, s), "EqualFold is not symmetric");

  if (!sep.empty()) {
    // With -1 there is no limit on the pieces: a,b,c split at the comma gives three, and putting
    // two commas back restores it.
    std::vector<std::string> pieces = base::SplitN(s, sep, -1);
    std::string rejoined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) rejoined += sep;
      rejoined += pieces[i];
    }
    FUZZ_CHECK(rejoined == s, "SplitN pieces do not join back");
    FUZZ_CHECK(base::SplitN(s, sep, 2).size() <= 2, "SplitN exceeds n");
  }
  (void)base::SplitN(s, "", 3);

  // Case-folding orbits are short cycles.
  for (std::size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    base::Rune f = r.rune;
    int steps = 0;
    // Stops when the orbit returns to its start or after 8 calls. A rune without case variants
    // closes after one call; K goes to k, then to the Kelvin sign, then back to K, in three.
    do {
      f = base::SimpleFold(f);
    } while (f != r.rune && ++steps < 8);
    FUZZ_CHECK(f == r.rune, "SimpleFold orbit of U+{:04X} does not close", uint32_t(r.rune));
    (void)base::IsSpace(r.rune);
    (void)base::IsPrint(r.rune);
    i += r.size;
  }
  return 0;
}
