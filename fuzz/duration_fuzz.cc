// Duration texts from task configurations and scripts: ParseDuration and its
// JSON forms, and the round trip of what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/duration.h"
#include "base/json.h"
#include "fuzz/check.h"
#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text = ostrel::fuzz::Text(data, size);

  base::Result<base::Duration> d = base::ParseDuration(text);
  if (d.ok()) {
    std::string formatted = base::FormatDuration(*d);
    base::Result<base::Duration> back = base::ParseDuration(formatted);
    FUZZ_CHECK(back.ok() && *back == *d, "{} formats as {}, which does not read back", d->count(), formatted);
  } else {
    FUZZ_CHECK(d.error().message().starts_with("time: "), "error: {}", d.error().message());
  }

  // Any count of nanoseconds formats to a text that reads back to it.
  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    std::string formatted = base::FormatDuration(base::Duration(ns));
    base::Result<base::Duration> back = base::ParseDuration(formatted);
    FUZZ_CHECK(back.ok() && back->count() == ns, "{} formats as {}, which does not read back", ns, formatted);
  }

  // The JSON forms: the text as a JSON value.
  base::Result<base::json::Document> doc = base::json::Parse(std::string(text));
  if (doc.ok()) {
    base::Result<base::Duration> jd = base::DecodeDurationText(doc->root());
    ostrel::config::Duration cd;
    base::Error err = base::json::Decode(doc->root(), cd);
    FUZZ_CHECK(jd.ok() == !err, "the two JSON readers disagree");
    if (jd.ok()) {
      FUZZ_CHECK(cd.Std() == *jd, "the two JSON readers read different durations");
      base::Result<std::string> written = base::json::Marshal(cd);
      FUZZ_CHECK(written.ok(), "a duration does not write");
      ostrel::config::Duration again;
      FUZZ_CHECK(!base::json::Unmarshal(*written, again) && again == cd, "{} does not read back", *written);
    }
  }
  return 0;
}
