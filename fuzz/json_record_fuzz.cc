// Record decoding over a record with every kind of field the JSON module
// reads, and its round trip: whatever a text decodes into writes out, reads
// back without error and writes out the same again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fuzz/check.h"
#include "fuzz/round_trip.h"

namespace json = base::json;

namespace {

// Every holds this record three ways: directly, in a vector and in an optional, so this one pair
// of codecs is tried in each position.
struct Inner {
  std::string name{};
  std::vector<int> counts{};
  bool operator==(const Inner&) const = default;
};

void ToJSON(json::Writer& w, const Inner& in) {
  w.BeginObject();
  w.Member("name", in.name);
  // An empty list is left out of the text. That loses nothing, because a missing key leaves counts
  // at its default, which is also empty.
  w.MemberOmitEmpty("counts", in.counts);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Inner& in) {
  return json::DecodeObject(v, "fuzz.Inner", {{"name", in.name}, {"counts", in.counts}});
}

// A new field belongs here, in ToJSON and in FromJSON. If ToJSON lacks it, a decoded value is lost
// and the final comparison fails. If FromJSON lacks it, the field keeps its default in both
// records and goes untested without any failure.
struct Every {
  std::string text{};
  bool flag = false;
  int small = 0;
  long long wide = 0;
  unsigned usmall = 0;
  unsigned long long uwide = 0;
  double real = 0;
  float single = 0;
  json::Bytes bytes{};
  json::RawMessage raw{};
  std::vector<std::string> list{};
  std::map<std::string, long long> table{};
  std::optional<std::string> maybe{};
  Inner inner{};
  std::vector<Inner> inners{};
  std::optional<Inner> maybe_inner{};
  std::map<std::string, std::vector<double>> nested{};
  std::string custom{};  // read by a callback: a string or a number's literal
  bool operator==(const Every&) const = default;
};

void ToJSON(json::Writer& w, const Every& e) {
  w.BeginObject();
  w.Member("text", e.text);
  w.Member("flag", e.flag);
  w.Member("small", e.small);
  // The members that may be omitted rely on the defaults in Every: a dropped zero reads back as
  // zero only because wide starts at zero.
  w.MemberOmitEmpty("wide", e.wide);
  w.Member("usmall", e.usmall);
  w.Member("uwide", e.uwide);
  w.Member("real", e.real);
  w.Member("single", e.single);
  w.Member("bytes", e.bytes);
  w.MemberOmitEmpty("raw", e.raw);
  w.Member("list", e.list);
  w.Member("table", e.table);
  w.Member("maybe", e.maybe);
  w.Member("inner", e.inner);
  w.MemberOmitEmpty("inners", e.inners);
  w.Member("maybe_inner", e.maybe_inner);
  w.MemberOmitEmpty("nested", e.nested);
  // This is written as a string even when it was read from a number. The input 1.50 is kept as the
  // text 1.50, goes out as "1.50" in quotes and comes back through the string branch of the
  // callback unchanged.
  w.Member("custom", e.custom);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Every& e) {
  const std::function<base::Error(const json::Value&)> custom = [&e](const json::Value& cv) -> base::Error {
    if (cv.is_number()) {
      // Keeping the literal's own characters avoids a conversion, so 1.50 does not turn into 1.5.
      e.custom = std::string(cv.raw());
      return {};
    }
    return json::Decode(cv, e.custom);
  };
  return json::DecodeObject(v, "fuzz.Every",
                            {{"text", e.text},
                             {"flag", e.flag},
                             {"small", e.small},
                             {"wide", e.wide},
                             {"usmall", e.usmall},
                             {"uwide", e.uwide},
                             {"real", e.real},
                             {"single", e.single},
                             {"bytes", e.bytes},
                             {"raw", e.raw},
                             {"list", e.list},
                             {"table", e.table},
                             {"maybe", e.maybe},
                             {"inner", e.inner},
                             {"inners", e.inners},
                             {"maybe_inner", e.maybe_inner},
                             {"nested", e.nested},
                             {"custom", custom}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text(ostrel::fuzz::Text(data, size));
  base::Result<json::Document> doc = json::Parse(text);
  // Text that does not parse yields no record to test, so the run ends here without a failure.
  if (!doc.ok()) return 0;

  // Type errors leave a partly decoded record, which must still round-trip.
  Every first;
  (void)json::Decode(doc->root(), first);
  // This compares the two written texts, which cannot reveal a field the writer drops both times.
  // The record comparison below catches that.
  Every second = ostrel::fuzz::CheckRoundTrip(first, "fuzz.Every");
  // Raw members come back compacted; everything else as it was.
  second.raw = first.raw;
  FUZZ_CHECK(second == first, "record changed on its round trip");
  return 0;
}
