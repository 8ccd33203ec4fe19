// What every fuzz target shares: a check that stops the run with a message
// (libFuzzer keeps the input that tripped it), and the split of one input
// into NUL-separated parts for targets that take more than one text.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* cond, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n  %s\n", file, line, cond, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string_view Text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of `in` between NUL bytes, at most `max_parts` of them (the last
// one keeps the rest, NULs included). JSON and the other texts the targets
// read never hold a raw NUL, so it makes a clean separator.
inline std::vector<std::string_view> SplitParts(std::string_view in, std::size_t max_parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max_parts) {
    std::size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.push_back(in);
  return out;
}

}  // namespace ostrel::fuzz

// Checks a property of the input; on failure prints the condition and the
// formatted detail, then aborts.
#define FUZZ_CHECK(cond, ...)                                                               \
  do {                                                                                      \
    if (!(cond)) ::ostrel::fuzz::Fail(__FILE__, __LINE__, #cond, fmt::format(__VA_ARGS__)); \
  } while (0)
