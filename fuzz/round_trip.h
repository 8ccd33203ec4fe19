// The round trip every record decoder must keep: what a text decodes into
// writes out, reads back without error, and writes out the same again.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/check.h"

namespace ostrel::fuzz {

// Checks the round trip of `decoded` and returns what it read back.
template <typename T>
T CheckRoundTrip(const T& decoded, std::string_view what) {
  base::Result<std::string> written = base::json::Marshal(decoded);
  FUZZ_CHECK(written.ok(), "a decoded {} does not write: {}", what, written.error().message());
  T again;
  base::Error err = base::json::Unmarshal(*written, again);
  FUZZ_CHECK(!err, "written {} does not read back: {}: {}", what, *written, err.message());
  base::Result<std::string> rewritten = base::json::Marshal(again);
  FUZZ_CHECK(rewritten.ok() && *rewritten == *written, "{}: write/read/write differs:\n{}\n{}", what, *written,
             rewritten.ok() ? *rewritten : rewritten.error().message());
  return again;
}

}  // namespace ostrel::fuzz
