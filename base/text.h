// Go's text helpers, byte for byte: UTF-8 decoding with Go's RuneError rules,
// strconv.Quote, and the strings functions that depend on Unicode (TrimSpace,
// Fields, EqualFold, ToValidUTF8, SplitN). Tables are those of Go 1.19.
//
// All functions are pure and thread-safe. Returned string_views point into the
// argument and live as long as it does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// A Unicode code point (Go's rune). Values above kMaxRune or in the surrogate
// range are not valid runes.
using Rune = char32_t;

inline constexpr Rune kRuneError = 0xFFFD;  // utf8.RuneError, U+FFFD
inline constexpr Rune kMaxRune = 0x10FFFF;
inline constexpr unsigned char kRuneSelf = 0x80;  // bytes below are one-byte runes

struct DecodedRune {
  Rune rune;
  int size;  // bytes consumed
};

// utf8.DecodeRuneInString: the first rune of s and its width. Empty input gives
// {kRuneError, 0}; an invalid or truncated encoding (overlong forms, surrogates,
// values beyond kMaxRune) gives {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);

// utf8.DecodeLastRuneInString: the last rune of s and its width, same rules.
DecodedRune DecodeLastRune(std::string_view s);

// utf8.AppendRune: appends the UTF-8 encoding of r; an invalid rune is written
// as U+FFFD.
void AppendRune(std::string& out, Rune r);

// utf8.ValidString.
bool ValidUTF8(std::string_view s);

// strings.ToValidUTF8: each run of invalid bytes becomes one `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// unicode.IsSpace: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0 and the
// White_Space runes above Latin-1.
bool IsSpace(Rune r);

// unicode.IsPrint (= strconv.IsPrint): letters, marks, numbers, punctuation,
// symbols and U+0020; no other space.
bool IsPrint(Rune r);

// unicode.SimpleFold: the next rune after r in its case-folding orbit, wrapping
// to the smallest; r itself when it has no other case or is not a valid rune.
Rune SimpleFold(Rune r);

// strconv.Quote: s as a double-quoted Go string literal. Printable runes are
// kept as they are; \a \b \f \n \r \t \v \\ \" are escaped; other control
// bytes as \xHH, other unprintable runes as \uHHHH or \UHHHHHHHH, and each
// byte of invalid UTF-8 as \xHH.
std::string Quote(std::string_view s);

// strings.TrimSpace: s without leading and trailing Unicode white space
// (invalid UTF-8 is not space).
std::string_view TrimSpace(std::string_view s);

// strings.Fields: the runs of s between Unicode white space; empty when s is
// only space.
std::vector<std::string_view> Fields(std::string_view s);

// strings.EqualFold: s and t are equal under Unicode simple case folding.
// Invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view s, std::string_view t);

// strings.SplitN: the pieces of s around sep, at most n of them (the last one
// holds the rest); n < 0 means all, n == 0 gives none. An empty sep splits
// after each UTF-8 sequence, an invalid byte becoming U+FFFD.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);

// strings.Split: SplitN(s, sep, -1).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

}  // namespace base
