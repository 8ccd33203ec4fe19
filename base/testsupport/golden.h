// Golden files written by the Go programs under tools/golden: whole files, or
// one case per line with tab-separated fields and arbitrary bytes hex-encoded.
// Paths are relative to the repository root (the tests' working directory).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::testsupport {

// The whole file; fails the current test when it is missing.
std::string ReadGoldenFile(const std::string& path);

// One row per line, fields split on tabs; fails the current test when the
// file is missing or empty.
std::vector<std::vector<std::string>> ReadGoldenRows(const std::string& path);

// Decodes lower- or upper-case hex ("6869" -> "hi").
std::string Unhex(std::string_view hex);

// A comma-separated list of hex fields; an empty text is an empty list.
std::vector<std::string> UnhexList(std::string_view list);

}  // namespace base::testsupport
