// Path names and patterns from repositories and models: Clean, Join, Rel,
// Split, Base, Dir, Ext and Match, with their lexical laws.
//
// Input: a path, then NUL-separated a second path and a pattern.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/path.h"
#include "fuzz/check.h"

namespace {

// A pattern that matches exactly `name`: every byte Match treats specially
// escaped.
std::string Literal(std::string_view name) {
  // For example, a*[1] becomes a\*\[1]. The closing bracket needs no escape once the opening one
  // has lost its meaning, but a backslash does, or it would escape the byte after it.
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void CheckPath(std::string_view p) {
  std::string clean = base::Clean(p);
  FUZZ_CHECK(!clean.empty(), "Clean gives an empty path");
  FUZZ_CHECK(base::Clean(clean) == clean, "Clean is not idempotent: {} then {}", clean, base::Clean(clean));
  FUZZ_CHECK(clean.find("//") == std::string::npos, "Clean keeps //: {}", clean);
  FUZZ_CHECK(base::IsAbs(clean) == base::IsAbs(p), "Clean changes absoluteness");

  // The two checks together force the separator into dir: a/b has to split into a/ and b.
  auto [dir, file] = base::Split(p);
  FUZZ_CHECK(dir + file == p, "Split loses bytes");
  FUZZ_CHECK(file.find('/') == std::string::npos, "Split leaves / in the file");

  std::string b = base::Base(p);
  FUZZ_CHECK(!b.empty(), "Base is empty");
  std::string d = base::Dir(p);
  FUZZ_CHECK(base::Clean(d) == d, "Dir is not clean: {}", d);
  std::string ext = base::Ext(p);
  FUZZ_CHECK(ext.empty() || (ext[0] == '.' && std::string_view(p).ends_with(ext)), "Ext: {}", ext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Only the third part can contain NUL bytes. Input without any NUL is all path a, with x as the
  // second path.
  std::vector<std::string_view> parts = ostrel::fuzz::SplitParts(ostrel::fuzz::Text(data, size), 3);
  std::string_view a = parts[0];
  std::string_view b = parts.size() > 1 ? parts[1] : std::string_view("x");
  // Without a pattern of its own, the path serves as one, so plain inputs still reach Match with
  // special bytes.
  std::string_view pattern = parts.size() > 2 ? parts[2] : a;

  CheckPath(a);
  CheckPath(b);

  std::string joined = base::Join(a, b);
  if (!a.empty() || !b.empty()) {
    // A slash goes in only between two non-empty paths. Joining an empty a and x as /x would make
    // a relative path absolute.
    FUZZ_CHECK(joined == base::Clean(std::string(a) + (a.empty() || b.empty() ? "" : "/") + std::string(b)),
               "Join differs from Clean of the concatenation: {}", joined);
  }

  base::Result<std::string> rel = base::Rel(a, b);
  if (rel.ok()) {
    // For a/b and a/c, ../c joins back as a/b/../c, which cleans to a/c. The comparison uses the
    // cleaned b because b may arrive uncleaned.
    FUZZ_CHECK(base::Join(a, *rel) == base::Clean(b), "Rel({}, {}) = {} does not join back", a, b, *rel);
  }

  base::Result<bool> m = base::Match(pattern, a);
  if (!m.ok()) {
    // Whether an arbitrary pattern matches is not judged, only the kind of error.
    FUZZ_CHECK(base::Is(m.error(), base::ErrBadPattern), "Match error: {}", m.error().message());
  }
  base::Result<bool> self = base::Match(Literal(a), a);
  FUZZ_CHECK(self.ok() && *self, "the escaped name does not match itself: {}", a);
  return 0;
}
