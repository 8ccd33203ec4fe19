// Go's time.Duration text: ParseDuration and Duration.String, byte for byte,
// over std::chrono::nanoseconds (a signed 64-bit count, as Go's Duration),
// and the JSON form that carries a duration as that text. All functions are
// pure and thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {
class Value;
class Writer;
}  // namespace base::json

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

// The JSON form of a duration written as text, as records of task
// configurations carry it ("30m0s"); JSON's default for a duration stays
// integer nanoseconds. Writing: FormatDuration as a JSON string.
void WriteDurationText(json::Writer& w, Duration d);

// Reading: the value must decode as a JSON string, else the error is
// "duration must be a string: %w" around the JSON decoder's type error
// ("json: cannot unmarshal number into Go value of type string"); null reads
// as the empty text. The text is then parsed by ParseDuration, whose error is
// returned unchanged (`time: invalid duration ""` for null and "").
Result<Duration> DecodeDurationText(const json::Value& v);

}  // namespace base
