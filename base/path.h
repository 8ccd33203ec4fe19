// Slash-separated path names handled as Go's path/filepath does on Unix:
// purely lexical (no file system access, no symlink resolution), byte-exact,
// with shell-style pattern matching that never crosses a '/'.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// A malformed Match pattern.
inline constexpr Sentinel ErrBadPattern{"syntax error in pattern"};

// The shortest path equivalent to `path` by lexical processing: repeated
// slashes become one, "." elements go, ".." removes the element before it
// (or is dropped right after the root), no trailing slash except for "/".
// The empty path becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with '/' and cleans the result; "" when all
// elements are empty (or there are none).
std::string Join(const std::vector<std::string_view>& elems);
std::string Join(const std::vector<std::string>& elems);
template <typename... Parts>
std::string Join(const Parts&... parts) {
  return Join(std::vector<std::string_view>{std::string_view(parts)...});
}

// A relative path that, joined to `base`, is lexically equal to `target`.
// Fails when one is absolute and the other is not, or when `base` climbs
// above `target` with ".." elements that cannot be resolved without the file
// system: "Rel: can't make <target> relative to <base>" (as given, uncleaned).
Result<std::string> Rel(std::string_view base, std::string_view target);

// The last element, trailing slashes removed; "." for "", "/" for all slashes.
std::string Base(std::string_view path);
// All but the last element, cleaned; "." when there is none.
std::string Dir(std::string_view path);
// The suffix from the last '.' of the last element, or "".
std::string Ext(std::string_view path);
// Whether the path begins with '/'.
bool IsAbs(std::string_view path);

// Splits after the last '/': dir keeps its trailing slash; dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);

// Whether all of `name` matches the shell pattern:
//   '*'        any run of bytes other than '/'
//   '?'        one UTF-8 rune (or one invalid byte) other than '/'
//   '[' ['^'] { c | '\\' c | lo '-' hi } ']'
//              a non-empty class of runes; '^' negates ('!' is a literal)
//   '\\' c     the byte c itself
// A malformed pattern gives ErrBadPattern, but only when matching reaches the
// malformed part: a pattern may fail to match before its syntax is checked.
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace base
