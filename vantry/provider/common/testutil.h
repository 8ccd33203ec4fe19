// Test helpers shared by the adapter tests: fixtures from testdata/ and the
// drain of a chat stream.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/testsupport/golden.h"
#include "vantry/chat/types.h"

namespace vantry::provider::testutil {

// A fixture file without its final line feed (editors add one).
inline std::string Fixture(const std::string& path) {
  std::string text = base::testsupport::ReadGoldenFile(path);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// An SSE fixture split into the pieces the fake server writes, one per line.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// JSON text in compact form, for comparing bodies with indented fixtures.
inline std::string Compact(const std::string& json) {
  base::Result<std::string> out = base::json::Compact(json);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : "";
}

inline chat::Message User(std::string text) { return {.role = "user", .content = std::move(text)}; }

struct Drained {
  std::vector<chat::Chunk> chunks;
  base::Error end;  // the first error (chat::ErrEOF at a clean end)
};

// Reads until the first error.
inline Drained Drain(chat::Stream& s, const base::Context& ctx = base::Context::Background()) {
  Drained out;
  for (int i = 0; i < 10000; ++i) {
    base::Result<chat::Chunk> c = s.Next(ctx);
    if (!c.ok()) {
      out.end = c.error();
      break;
    }
    out.chunks.push_back(std::move(*c));
  }
  return out;
}

}  // namespace vantry::provider::testutil
