// Pieces of base/json and base/strconv shared with their tests: the reader of
// the Go-generated golden tables under base/testdata.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace base::json::internal {

// The rows of a tab-separated golden file (empty trailing fields kept); no
// rows when the file cannot be read.
inline std::vector<std::vector<std::string>> ReadTable(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> row;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Decodes lower-case hex ("6869" -> "hi").
inline std::string Unhex(std::string_view hex) {
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  }
  return out;
}

}  // namespace base::json::internal
