// Go's time.Duration text: ParseDuration and Duration.String, byte for byte,
// over std::chrono::nanoseconds (a signed 64-bit count, as Go's Duration).
// Both functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// time.ParseDuration: an optional sign, then one or more decimal numbers with
// an optional fraction, each followed by a unit ("ns", "us", "µs", "μs", "ms",
// "s", "m", "h"), summed: "300ms", "-1.5h", "2h45m". "0" alone is zero.
// Errors carry Go's texts: `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "x" in duration "1x"`
// (also for values beyond the int64 nanosecond range: invalid duration).
Result<Duration> ParseDuration(std::string_view s);

// Duration.String: "0s", "1.5µs", "300ms", "2m0s", "1h30m0s", "-3ms".
std::string FormatDuration(Duration d);

}  // namespace base
