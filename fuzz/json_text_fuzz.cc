// JSON texts as peers, vendors and repositories send them: parsing (whole
// text and first value, bounded and not), compacting, the canonical form,
// and the writer's rendering of what was parsed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "fuzz/check.h"

namespace json = base::json;

namespace {

// The writer's rendering of a parsed value, or nothing when it refuses one
// (a number beyond float64).
std::optional<std::string> Rendered(const json::Value& v) {
  json::Writer w;
  w.Generic(v);
  if (w.error()) return std::nullopt;
  return std::move(w).str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text(ostrel::fuzz::Text(data, size));

  base::Result<json::Document> doc = json::Parse(text);
  base::Result<std::string> compact = json::Compact(text);
  // One grammar for both: the same texts pass, with the same error.
  FUZZ_CHECK(doc.ok() == compact.ok(), "parse ok={} compact ok={}", doc.ok(), compact.ok());
  if (!doc.ok()) {
    FUZZ_CHECK(doc.error().message() == compact.error().message(), "parse: {} / compact: {}", doc.error().message(),
               compact.error().message());
    FUZZ_CHECK(base::Is(doc.error(), json::ErrSyntax), "parse error is no syntax error: {}", doc.error().message());
  }

  // A bound of one value per two bytes holds every text: no value is shorter
  // than one byte plus a separator, but the last.
  base::Result<json::Document> bounded = json::Parse(text, {.max_values = size / 2 + 1});
  FUZZ_CHECK(bounded.ok() == doc.ok(), "bounded parse ok={} unbounded ok={}", bounded.ok(), doc.ok());
  base::Result<json::Document> tight = json::Parse(text, {.max_values = 3});
  if (!tight.ok() && doc.ok()) {
    FUZZ_CHECK(base::Is(tight.error(), json::ErrTooManyValues), "tight bound: {}", tight.error().message());
  }

  base::Result<json::Document> first = json::ParseFirst(text);
  if (doc.ok()) {
    FUZZ_CHECK(first.ok(), "whole text parses, its first value does not: {}", first.error().message());
    FUZZ_CHECK(first->root().raw() == doc->root().raw(), "first value differs");
  }
  if (!doc.ok()) return 0;

  // Compacting is idempotent and keeps the text parseable; without HTML
  // escaping the same holds.
  base::Result<json::Document> again = json::Parse(*compact);
  FUZZ_CHECK(again.ok(), "compacted text does not parse: {}", again.error().message());
  base::Result<std::string> twice = json::Compact(*compact);
  FUZZ_CHECK(twice.ok() && *twice == *compact, "compact is not idempotent");
  base::Result<std::string> plain = json::Compact(text, false);
  FUZZ_CHECK(plain.ok(), "compact without HTML escaping fails");
  FUZZ_CHECK(json::Parse(*plain).ok(), "compacted (plain) text does not parse");

  // The canonical form is the writer's rendering and a fixed point.
  std::optional<std::string> rendered = Rendered(doc->root());
  base::Result<std::string> canonical = json::CanonicalJSON(text);
  FUZZ_CHECK(canonical.ok() == rendered.has_value(), "canonical ok={} rendered={}", canonical.ok(),
             rendered.has_value());
  if (!rendered) return 0;
  FUZZ_CHECK(*canonical == *rendered, "canonical form differs from the writer's");
  base::Result<json::Document> reparsed = json::Parse(*rendered);
  FUZZ_CHECK(reparsed.ok(), "written text does not parse: {}: {}", *rendered, reparsed.error().message());
  std::optional<std::string> rewritten = Rendered(reparsed->root());
  FUZZ_CHECK(rewritten && *rewritten == *rendered, "written text is no fixed point: {} then {}", *rendered,
             rewritten.value_or("<refused>"));
  base::Result<std::string> canonical_again = json::CanonicalJSON(*canonical);
  FUZZ_CHECK(canonical_again.ok() && *canonical_again == *canonical, "canonical form is not idempotent");
  return 0;
}
