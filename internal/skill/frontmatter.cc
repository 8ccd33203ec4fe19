// The front matter of a SKILL.md, read as Go's gopkg.in/yaml.v3 reads it into
// the skill record. yaml-cpp parses; its events become a node tree shaped like
// yaml.v3's, and a decoder that follows yaml.v3's decode.go (scalar
// resolution, duplicate keys, aliases, merge keys, the alias-expansion ratio)
// fills the record. A SKILL.md is repository content, so the tree is held
// flat (no recursion to destroy it), duplicate keys are found by hashing, and
// aliases may not multiply the decoded text past a fixed budget.
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/repo_file.h"
#include "base/text.h"
#include "internal/skill/skill_internal.h"

namespace ostrel::skill {

namespace {

constexpr std::string_view kNullTag = "!!null";
constexpr std::string_view kBoolTag = "!!bool";
constexpr std::string_view kStrTag = "!!str";
constexpr std::string_view kIntTag = "!!int";
constexpr std::string_view kFloatTag = "!!float";
constexpr std::string_view kTimestampTag = "!!timestamp";
constexpr std::string_view kSeqTag = "!!seq";
constexpr std::string_view kMapTag = "!!map";
constexpr std::string_view kBinaryTag = "!!binary";
constexpr std::string_view kMergeTag = "!!merge";

// How deeply aliases and merge keys may nest while decoding; the record itself
// is four levels deep.
constexpr int kMaxDecodeDepth = 256;

// A failure that ends the whole decoding (yaml.v3's failf).
struct DecodeFailure {
  std::string message;
};

[[noreturn]] void Fail(std::string message) { throw DecodeFailure{std::move(message)}; }

// ---------------------------------------------------------------------------
// Scalar resolution: yaml.v3's resolve.go, as far as a text field needs it
// (which tag a scalar resolves to, not its value).

// yaml.v3's shortTag.
std::string ShortTag(std::string_view tag) {
  constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kLongPrefix)) return "!!" + std::string(tag.substr(kLongPrefix.size()));
  return std::string(tag);
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

char Lower(char c) { return static_cast<char>(c | 0x20); }

// strconv.ParseUint(s, base, 64); nullopt for a syntax or range error. `s`
// never holds underscores here (they are removed first, or refused).
std::optional<uint64_t> ParseUint(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      const char p = s.size() >= 3 ? Lower(s[1]) : 0;
      base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
      s.remove_prefix(base == 8 && p != 'o' ? 1 : 2);
    }
  }
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    const auto b = static_cast<uint64_t>(base);
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / b) return std::nullopt;
    n = n * b + static_cast<uint64_t>(d);
  }
  return n;
}

// strconv.ParseInt(s, base, 64) succeeds.
bool ParseIntOK(std::string_view s, int base) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::optional<uint64_t> u = ParseUint(s, base);
  if (!u) return false;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  return neg ? *u <= kCutoff : *u < kCutoff;
}

// yaml.v3's yamlStyleFloat pattern, and strconv.ParseFloat giving a finite
// value for it (a text of that shape only fails by overflowing).
bool YamlFloatOK(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t digits_from = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!IsDigit(s, i)) return false;
    while (IsDigit(s, i)) ++i;
  } else {
    while (IsDigit(s, i)) ++i;
    if (i == digits_from) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (IsDigit(s, i)) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!IsDigit(s, i)) return false;
    while (IsDigit(s, i)) ++i;
  }
  if (i != s.size()) return false;
  const std::string text(s);
  const double v = std::strtod(text.c_str(), nullptr);
  return !std::isinf(v);
}

// time.Parse's getnum(s, false): one or two digits.
std::optional<int> TakeNumber(std::string_view& s) {
  if (!IsDigit(s, 0)) return std::nullopt;
  int n = s[0] - '0';
  size_t used = 1;
  if (IsDigit(s, 1)) {
    n = n * 10 + (s[1] - '0');
    used = 2;
  }
  s.remove_prefix(used);
  return n;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// The clock part of yaml.v3's timestamp layouts, "15:4:5" and an optional
// fraction (any number of digits after '.' or ','); false when out of range.
bool TakeClock(std::string_view& s) {
  const std::optional<int> hour = TakeNumber(s);
  if (!hour || *hour >= 24 || !s.starts_with(':')) return false;
  s.remove_prefix(1);
  const std::optional<int> minute = TakeNumber(s);
  if (!minute || *minute >= 60 || !s.starts_with(':')) return false;
  s.remove_prefix(1);
  const std::optional<int> second = TakeNumber(s);
  if (!second || *second >= 60) return false;
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s, 1)) {
    s.remove_prefix(1);
    while (IsDigit(s, 0)) s.remove_prefix(1);
  }
  return true;
}

// time.Parse's atoi over a two-byte zone field: an optional sign and digits.
bool ZoneFieldOK(std::string_view f) {
  if (!f.empty() && (f[0] == '+' || f[0] == '-')) f.remove_prefix(1);
  if (f.empty()) return false;
  for (char c : f) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// yaml.v3's parseTimestamp: one of the layouts "2006-1-2T15:4:5.999999999Z07:00"
// (also with 't'), "2006-1-2 15:4:5.999999999" and "2006-1-2", as Go's
// time.Parse reads them.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (IsDigit(s, i)) ++i;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  const int year = std::atoi(std::string(s.substr(0, 4)).c_str());
  s.remove_prefix(5);
  const std::optional<int> month = TakeNumber(s);
  if (!month || *month < 1 || *month > 12 || !s.starts_with('-')) return false;
  s.remove_prefix(1);
  const std::optional<int> day = TakeNumber(s);
  if (!day || *day < 1 || *day > DaysIn(*month, year)) return false;
  if (s.empty()) return true;
  if (s[0] == 'T' || s[0] == 't') {
    s.remove_prefix(1);
    if (!TakeClock(s)) return false;
    if (s.starts_with('Z')) return s.size() == 1;
    return s.size() == 6 && s[3] == ':' && (s[0] == '+' || s[0] == '-') && ZoneFieldOK(s.substr(1, 2)) &&
           ZoneFieldOK(s.substr(4, 2));
  }
  if (s[0] != ' ') return false;
  while (s.starts_with(' ')) s.remove_prefix(1);
  return TakeClock(s) && s.empty();
}

enum class ResolvedKind {
  kNull,    // Go's nil
  kString,  // a Go string (also an unknown tag's text and "<<")
  kOther,   // a bool, number or time
};

struct Resolved {
  std::string tag;
  ResolvedKind kind;
};

bool Resolvable(std::string_view tag) {
  return tag.empty() || tag == kStrTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag ||
         tag == kNullTag || tag == kTimestampTag;
}

// resolve()'s result before its check against the asked tag.
Resolved ResolveText(std::string_view tag, std::string_view in) {
  // resolveTable: the first byte's hint.
  char hint = 'N';
  if (!in.empty()) {
    const char c = in[0];
    hint = 0;
    if (c == '+' || c == '-') hint = 'S';
    if (c >= '0' && c <= '9') hint = 'D';
    if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) hint = 'M';
    if (c == '.') hint = '.';
  }
  if (hint == 0 || tag == kStrTag) return {std::string(kStrTag), ResolvedKind::kString};

  static constexpr std::string_view kNulls[] = {"", "~", "null", "Null", "NULL"};
  static constexpr std::string_view kBools[] = {"true", "True", "TRUE", "false", "False", "FALSE"};
  static constexpr std::string_view kFloats[] = {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf",
                                                 "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
  for (std::string_view v : kNulls) {
    if (in == v) return {std::string(kNullTag), ResolvedKind::kNull};
  }
  for (std::string_view v : kBools) {
    if (in == v) return {std::string(kBoolTag), ResolvedKind::kOther};
  }
  for (std::string_view v : kFloats) {
    if (in == v) return {std::string(kFloatTag), ResolvedKind::kOther};
  }

  const Resolved integer{std::string(kIntTag), ResolvedKind::kOther};
  const Resolved real{std::string(kFloatTag), ResolvedKind::kOther};
  if (hint == '.') {
    if (YamlFloatOK(in)) return real;
  } else if (hint == 'D' || hint == 'S') {
    if ((tag.empty() || tag == kTimestampTag) && IsTimestamp(in)) {
      return {std::string(kTimestampTag), ResolvedKind::kOther};
    }
    std::string plain;
    for (char c : in) {
      if (c != '_') plain += c;
    }
    const std::string_view p = plain;
    if (ParseIntOK(p, 0) || ParseUint(p, 0)) return integer;
    if (YamlFloatOK(p)) return real;
    if (p.starts_with("0b")) {
      if (ParseIntOK(p.substr(2), 2) || ParseUint(p.substr(2), 2)) return integer;
    } else if (p.starts_with("-0b")) {
      if (ParseIntOK("-" + std::string(p.substr(3)), 2)) return integer;
    }
    if (p.starts_with("0o")) {
      if (ParseIntOK(p.substr(2), 8) || ParseUint(p.substr(2), 8)) return integer;
    } else if (p.starts_with("-0o")) {
      if (ParseIntOK("-" + std::string(p.substr(3)), 8)) return integer;
    }
  }
  return {std::string(kStrTag), ResolvedKind::kString};
}

// yaml.v3's resolve(tag, in): the tag a scalar resolves to under an explicit
// (short) tag or none; a text the tag cannot have fails the decoding.
Resolved Resolve(std::string_view tag, std::string_view in) {
  if (!Resolvable(tag)) return {std::string(tag), ResolvedKind::kString};
  Resolved r = ResolveText(tag, in);
  if (tag.empty() || tag == r.tag || tag == kStrTag) return r;
  if (tag == kFloatTag && r.tag == kIntTag) return {std::string(kFloatTag), ResolvedKind::kOther};
  Fail(fmt::format("cannot decode {} `{}` as a {}", r.tag, in, tag));
}

// ---------------------------------------------------------------------------
// The node tree.

enum class NodeKind : uint8_t { kScalar, kSequence, kMapping, kAlias };

struct Node {
  NodeKind kind = NodeKind::kScalar;
  bool plain = true;  // a plain scalar: not quoted, not a block scalar
  int line = 0;       // from 1
  int column = 0;     // from 0; a collection's: its indentation
  size_t pos = 0;     // where the node starts in the source
  int alias = -1;     // kAlias: the anchored node
  int first = -1;     // the first child; children are chained by `next`
  int next = -1;
  int count = 0;      // children
  std::string tag;    // an explicit tag in short form ("!!str", "!x"); empty when none
  std::string value;  // a scalar's text; an alias's anchor name
};

// The offset of a node's content in `src`, given where its node starts: past
// its properties (tag, anchor), the white space and comments after them.
size_t SkipProperties(std::string_view src, size_t i) {
  while (i < src.size() && (src[i] == '!' || src[i] == '&')) {
    while (i < src.size() && src[i] != ' ' && src[i] != '\t' && src[i] != '\n') ++i;
    for (;;) {
      while (i < src.size() && (src[i] == ' ' || src[i] == '\t' || src[i] == '\n')) ++i;
      if (i >= src.size() || src[i] != '#') break;
      while (i < src.size() && src[i] != '\n') ++i;
    }
  }
  return i;
}

// The offset just past the double-quoted scalar opening at src[i].
size_t SkipDoubleQuoted(std::string_view src, size_t i) {
  for (++i; i < src.size() && src[i] != '"'; ++i) {
    if (src[i] == '\\') ++i;
  }
  return i + 1;
}

// Whether the double-quoted scalar whose node starts at `pos` of `src` uses
// the escape "\/": yaml-cpp reads it as "/", libyaml refuses it.
bool HasSlashEscape(std::string_view src, size_t pos) {
  size_t i = SkipProperties(src, pos);
  if (i >= src.size() || src[i] != '"') return false;
  const size_t end = std::min(SkipDoubleQuoted(src, i), src.size());
  for (++i; i + 1 < end; ++i) {
    if (src[i] != '\\') continue;
    if (src[i + 1] == '/') return true;
    ++i;
  }
  return false;
}

// yaml-cpp writes the escapes "\N" and "\_" of a double-quoted scalar as
// the single bytes 0x85 and 0xA0, where libyaml writes the characters U+0085
// and U+00A0 in UTF-8. The source is checked to be UTF-8 and every other
// escape yields UTF-8, so a byte of the value that does not decode is one of
// these two.
std::string EscapedBytesAsRunes(const std::string& value) {
  std::string out;
  for (std::string_view rest = value; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    if (r.rune == base::kRuneError && r.size == 1) {
      base::AppendRune(out, static_cast<unsigned char>(rest[0]));
    } else {
      out.append(rest.substr(0, static_cast<size_t>(r.size)));
    }
    rest.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

// Where a mark is in the source.
size_t Offset(const YAML::Mark& mark) { return static_cast<size_t>(std::max(mark.pos, 0)); }

// Builds the tree of the first document from yaml-cpp's events over `src`.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view src) : src_(src) {}

  std::vector<Node> nodes;
  int root = -1;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    CheckNull(Offset(mark));
    Add(NodeKind::kScalar, mark, "?", "", anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    CheckValue(mark, false);
    Node& n = Add(NodeKind::kAlias, mark, "?", "", YAML::NullAnchor);
    if (anchor < anchors_.size()) {
      n.alias = anchors_[anchor].first;
      n.value = anchors_[anchor].second;
    }
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (tag != "?" && HasSlashEscape(src_, Offset(mark))) Fail("found unknown escape character");
    CheckTagHandle(mark, tag);
    CheckValue(mark, false);
    Add(NodeKind::kScalar, mark, tag, base::ValidUTF8(value) ? value : EscapedBytesAsRunes(value), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    CheckTagHandle(mark, tag);
    CheckValue(mark, style != YAML::EmitterStyle::Flow);
    Add(NodeKind::kSequence, mark, tag, "", anchor);
    open_.push_back({static_cast<int>(nodes.size()) - 1, -1, style == YAML::EmitterStyle::Flow});
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    CheckTagHandle(mark, tag);
    CheckValue(mark, false);
    Add(NodeKind::kMapping, mark, tag, "", anchor);
    open_.push_back({static_cast<int>(nodes.size()) - 1, -1, style == YAML::EmitterStyle::Flow});
  }
  void OnMapEnd() override { open_.pop_back(); }
  void OnAnchor(const YAML::Mark&, const std::string& name) override { anchor_name_ = name; }

 private:
  // A tag written with a named handle ("!e!tag") that no %TAG directive
  // declares: libyaml refuses it, yaml-cpp takes the text as the tag.
  void CheckTagHandle(const YAML::Mark& mark, const std::string& tag) const {
    if (tag == "?" || tag == "!") return;
    size_t i = Offset(mark);
    while (i < src_.size() && (src_[i] == '!' || src_[i] == '&')) {
      if (src_[i] == '!') {
        size_t j = i + 1;
        while (j < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[j])) != 0 || src_[j] == '_' ||
                                   src_[j] == '-')) {
          ++j;
        }
        if (j > i + 1 && j < src_.size() && src_[j] == '!' && !TagHandleDeclared(src_.substr(i, j + 1 - i))) {
          // libyaml's parser errors give the 0-based line of the problem,
          // and none on the first line.
          const auto line = std::count(src_.begin(), src_.begin() + static_cast<std::ptrdiff_t>(i), '\n');
          Fail(line == 0 ? "found undefined tag handle" : fmt::format("line {}: found undefined tag handle", line));
        }
      }
      while (i < src_.size() && src_[i] != ' ' && src_[i] != '\t' && src_[i] != '\n') ++i;
      while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t')) ++i;
    }
  }

  // Whether a "%TAG <handle> <prefix>" directive before the document declares
  // `handle`.
  bool TagHandleDeclared(std::string_view handle) const {
    for (size_t at = 0; at < src_.size() && (src_[at] == '%' || src_[at] == '#');) {
      const size_t end = std::min(src_.find('\n', at), src_.size());
      const std::string_view line = src_.substr(at, end - at);
      if (line.starts_with("%TAG") && line.size() > 4 && (line[4] == ' ' || line[4] == '\t')) {
        std::string_view rest = line.substr(5);
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
        if (rest.starts_with(handle) && (rest.size() == handle.size() || rest[handle.size()] == ' ' ||
                                         rest[handle.size()] == '\t')) {
          return true;
        }
      }
      at = end + 1;
    }
    return false;
  }

  // yaml-cpp makes a null of some texts that libyaml refuses; `at` is where
  // it marks the null.
  void CheckNull(size_t at) const {
    if (open_.empty()) return;
    const Open& o = open_.back();
    const Node& parent = nodes[static_cast<size_t>(o.node)];
    const bool key_position = parent.kind == NodeKind::kSequence || parent.count % 2 == 0;
    const char c = at < src_.size() ? src_[at] : '\0';
    if (o.flow) {
      // An empty entry ("[a,,b]"), marked at the separator that follows.
      if (key_position && (c == ',' || c == ']' || c == '}')) Fail("did not find expected node content");
      return;
    }
    if (parent.kind != NodeKind::kMapping) return;
    if (key_position) {
      // A line that begins with ':' (an empty key).
      if (c == ':') Fail("mapping values are not allowed in this context");
      return;
    }
    // A line without ':' ("name: a", then "stray text") read as a key with
    // a null value, marked where the key starts.
    const Node& key = nodes[static_cast<size_t>(o.last)];
    const bool empty_key = key.kind == NodeKind::kScalar && key.plain && key.tag.empty() && key.value.empty();
    if (!empty_key && key.pos == at && !HasValueIndicator(key)) Fail("could not find expected ':'");
  }

  // yaml-cpp takes a node on a later line for the value of a block mapping
  // key even when it is not indented past the mapping ("name:", then "text"
  // at the key's column); libyaml allows that to a block sequence only.
  void CheckValue(const YAML::Mark& mark, bool block_sequence) const {
    if (open_.empty() || open_.back().flow || block_sequence) return;
    const Node& parent = nodes[static_cast<size_t>(open_.back().node)];
    if (parent.kind != NodeKind::kMapping || parent.count % 2 == 0) return;
    const Node& key = nodes[static_cast<size_t>(open_.back().last)];
    if (mark.line + 1 > key.line && mark.column <= parent.column) Fail("could not find expected ':'");
  }

  // Whether ':' follows the single-line block mapping key `key` in the source.
  bool HasValueIndicator(const Node& key) const {
    size_t i = SkipProperties(src_, key.pos);
    if (i >= src_.size()) return false;
    if (key.kind == NodeKind::kAlias) {
      i += 1 + key.value.size();
    } else if (src_[i] == '"') {
      i = SkipDoubleQuoted(src_, i);
    } else if (src_[i] == '\'') {
      for (++i; i < src_.size(); ++i) {
        if (src_[i] != '\'') continue;
        if (i + 1 < src_.size() && src_[i + 1] == '\'') {
          ++i;
        } else {
          break;
        }
      }
      ++i;
    } else {
      i += key.value.size();  // a plain key is one line, taken as written
    }
    while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t')) ++i;
    return i < src_.size() && src_[i] == ':';
  }

  Node& Add(NodeKind kind, const YAML::Mark& mark, const std::string& tag, const std::string& value,
            YAML::anchor_t anchor) {
    const int index = static_cast<int>(nodes.size());
    Node n;
    n.kind = kind;
    n.line = mark.line + 1;
    n.column = mark.column;
    n.pos = Offset(mark);
    // yaml-cpp marks an untagged plain node "?" and an untagged quoted or
    // block scalar "!".
    n.plain = tag != "!";
    if (tag != "?" && tag != "!") n.tag = ShortTag(tag);
    n.value = value;
    nodes.push_back(std::move(n));
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, {-1, ""});
      anchors_[anchor] = {index, std::move(anchor_name_)};
      anchor_name_.clear();
    }
    if (open_.empty()) {
      if (root < 0) root = index;
    } else {
      Open& o = open_.back();
      if (o.last < 0) {
        Node& parent = nodes[static_cast<size_t>(o.node)];
        parent.first = index;
        // A collection marked at its properties is indented as its first entry.
        if (parent.pos < src_.size() && (src_[parent.pos] == '&' || src_[parent.pos] == '!')) {
          parent.column = mark.column;
        }
      } else {
        nodes[static_cast<size_t>(o.last)].next = index;
      }
      o.last = index;
      ++nodes[static_cast<size_t>(o.node)].count;
    }
    return nodes.back();
  }

  // An open collection.
  struct Open {
    int node;
    int last;   // its last child so far
    bool flow;  // written in flow style
  };

  std::string_view src_;
  std::vector<Open> open_;
  std::vector<std::pair<int, std::string>> anchors_{};  // by yaml-cpp's anchor number
  std::string anchor_name_;
};

// ---------------------------------------------------------------------------
// The decoder: yaml.v3's decode.go over the tree, for the skill record.

using Out = std::variant<Frontmatter*, Metadata*, std::optional<OstrelMeta>*, OstrelMeta*,
                         std::vector<std::string>*, std::string*>;

// Go's names of the record types, for type errors.
const char* TypeName(const Out& out) {
  static constexpr const char* kNames[] = {"skill.Frontmatter", "skill.Metadata", "*skill.OstrelMeta",
                                           "skill.OstrelMeta", "[]string", "string"};
  return kNames[out.index()];
}

class Decoder {
 public:
  explicit Decoder(const std::vector<Node>& nodes) : nodes_(nodes) {}

  // Decodes the document whose root is `root` into fm. Failures throw
  // DecodeFailure; type errors are collected and reported together.
  void Decode(int root, Frontmatter& fm) {
    Count();  // the document node
    Unmarshal(root, &fm);
    if (type_error_count_ > 0) {
      std::string text = "unmarshal errors:";
      for (const std::string& e : type_errors_) text += "\n  " + e;
      if (const auto shown = static_cast<int64_t>(type_errors_.size()); type_error_count_ > shown) {
        text += fmt::format("\n  and {} more", type_error_count_ - shown);
      }
      Fail(std::move(text));
    }
  }

 private:
  const Node& At(int i) const { return nodes_[static_cast<size_t>(i)]; }

  // Go's Node.Tag after parsing: the explicit tag, else the default of the
  // node's kind and style.
  std::string GoTag(int i) const {
    const Node& n = At(i);
    if (!n.tag.empty()) return n.tag;
    switch (n.kind) {
      case NodeKind::kSequence:
        return std::string(kSeqTag);
      case NodeKind::kMapping:
        return std::string(kMapTag);
      case NodeKind::kAlias:
        return "";
      case NodeKind::kScalar:
        break;
    }
    if (!n.plain) return std::string(kStrTag);
    if (n.value == "<<") return std::string(kMergeTag);
    return ResolveText("", n.value).tag;
  }

  // Go's Node.ShortTag.
  std::string ShortTagOf(int i) const {
    const Node& n = At(i);
    if (n.kind == NodeKind::kAlias) return n.alias >= 0 ? ShortTagOf(n.alias) : "";
    return GoTag(i);
  }

  bool IsMerge(int i) const {
    const Node& n = At(i);
    return n.kind == NodeKind::kScalar && n.value == "<<" && GoTag(i) == kMergeTag;
  }

  void Count() {
    ++decode_count_;
    if (alias_depth_ > 0) ++alias_count_;
    if (alias_count_ > 100 && decode_count_ > 1000 &&
        static_cast<double>(alias_count_) / static_cast<double>(decode_count_) > AllowedAliasRatio()) {
      Fail("document contains excessive aliasing");
    }
  }

  double AllowedAliasRatio() const {
    constexpr double kLow = 400000, kHigh = 4000000;
    const auto n = static_cast<double>(decode_count_);
    if (n <= kLow) return 0.99;
    if (n >= kHigh) return 0.10;
    return 0.99 - 0.89 * ((n - kLow) / (kHigh - kLow));
  }

  void TypeError(int i, const Out& out) {
    const Node& n = At(i);
    const std::string shown_tag = GoTag(i);
    std::string value;
    if (shown_tag != kSeqTag && shown_tag != kMapTag) {
      value = n.value.size() > 10 ? " `" + n.value.substr(0, 7) + "...`" : " `" + n.value + "`";
    }
    AddTypeError(fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, shown_tag, value, TypeName(out)));
  }

  // Type errors are collected, as yaml.v3 does; their texts are kept for the
  // message up to a budget, and the rest only counted.
  void AddTypeError(std::string text) {
    ++type_error_count_;
    if (type_errors_full_ || type_error_bytes_ + text.size() > kShownTypeErrorBytes) {
      type_errors_full_ = true;
      return;
    }
    type_error_bytes_ += text.size();
    type_errors_.push_back(std::move(text));
  }

  // d.unmarshal.
  bool Unmarshal(int i, Out out) {
    Count();
    struct DepthGuard {
      int& depth;
      explicit DepthGuard(int& d) : depth(d) {
        if (++depth > kMaxDecodeDepth) Fail(fmt::format("exceeded max decoding depth of {}", kMaxDecodeDepth));
      }
      ~DepthGuard() { --depth; }
    } guard(depth_);

    const Node& n = At(i);
    if (n.kind == NodeKind::kAlias) return Alias(i, out);
    // d.prepare: a pointer is allocated for anything but a null.
    if (auto* p = std::get_if<std::optional<OstrelMeta>*>(&out); p && ShortTagOf(i) != kNullTag) {
      if (!**p) (*p)->emplace();
      out = &***p;
    }
    switch (n.kind) {
      case NodeKind::kScalar:
        return Scalar(i, out);
      case NodeKind::kMapping:
        return Mapping(i, out);
      case NodeKind::kSequence:
        return Sequence(i, out);
      case NodeKind::kAlias:
        break;
    }
    return false;
  }

  bool Alias(int i, Out out) {
    const Node& n = At(i);
    if (n.alias < 0) Fail(fmt::format("unknown anchor '{}' referenced", n.value));
    if (active_aliases_.contains(i)) Fail(fmt::format("anchor '{}' value contains itself", n.value));
    active_aliases_.insert(i);
    ++alias_depth_;
    const bool good = Unmarshal(n.alias, out);
    --alias_depth_;
    active_aliases_.erase(i);
    return good;
  }

  // The text a scalar gives a string (d.scalar); nullopt for a null.
  std::optional<std::string> ScalarText(int i) {
    const Node& n = At(i);
    const std::string tag = GoTag(i);
    if (tag == kStrTag) return n.value;
    const Resolved r = Resolve(tag, n.value);
    if (r.tag == kBinaryTag) return DecodeBinary(n.value);
    if (r.kind == ResolvedKind::kNull) return std::nullopt;
    return n.value;
  }

  static std::string DecodeBinary(std::string_view text) {
    base::json::Writer w;
    w.String(text);
    base::Result<base::json::Document> doc = base::json::Parse(std::move(w).str());
    base::json::Bytes bytes;
    if (!doc.ok() || base::json::Decode(doc->root(), bytes)) Fail("!!binary value contains invalid base64 data");
    return std::string(bytes.begin(), bytes.end());
  }

  void Spend(size_t bytes) {
    decoded_bytes_ += bytes;
    if (decoded_bytes_ > static_cast<uint64_t>(base::kMaxRepoSkillBytes)) {
      Fail(fmt::format("decoded text exceeds {} bytes", base::kMaxRepoSkillBytes));
    }
  }

  bool Scalar(int i, Out out) {
    std::optional<std::string> text = ScalarText(i);
    if (!text) {
      // d.null: pointers and slices are reset; a string or record is left.
      if (auto* p = std::get_if<std::optional<OstrelMeta>*>(&out)) {
        (*p)->reset();
        return true;
      }
      if (auto* p = std::get_if<std::vector<std::string>*>(&out)) {
        (*p)->clear();
        return true;
      }
      return false;
    }
    if (auto* p = std::get_if<std::string*>(&out)) {
      if (keep_) Spend(text->size());
      **p = std::move(*text);
      return true;
    }
    TypeError(i, out);
    return false;
  }

  bool Sequence(int i, Out out) {
    auto* list = std::get_if<std::vector<std::string>*>(&out);
    if (!list) {
      TypeError(i, out);
      return false;
    }
    (*list)->clear();
    for (int c = At(i).first; c >= 0; c = At(c).next) {
      std::string e;
      if (Unmarshal(c, &e)) {
        Spend(1);
        (*list)->push_back(std::move(e));
      }
    }
    return true;
  }

  bool Mapping(int i, Out out) {
    // Every key once: yaml.v3 compares each key (kind and text) with every
    // later one and reports each equal pair. Keys are grouped by hashing, and
    // the pairs past the shown ones are only counted.
    std::unordered_map<std::string, std::vector<int>> groups;
    std::vector<std::pair<const std::vector<int>*, size_t>> keys;  // each key's group and place in it
    int pos = 0;
    for (int c = At(i).first; c >= 0; c = At(c).next, ++pos) {
      if (pos % 2 != 0) continue;
      const Node& k = At(c);
      std::vector<int>& group = groups[std::string(1, static_cast<char>('0' + static_cast<int>(k.kind))) + k.value];
      group.push_back(c);
      keys.emplace_back(&group, group.size() - 1);
    }
    const int64_t errors_before = type_error_count_;
    for (const auto& [group, place] : keys) {
      for (size_t j = place + 1; j < group->size(); ++j) {
        if (type_errors_full_) {
          type_error_count_ += static_cast<int64_t>(group->size() - j);
          break;
        }
        const Node& first = At((*group)[place]);
        const Node& again = At((*group)[j]);
        AddTypeError(fmt::format("line {}: mapping key {} already defined at line {}", again.line,
                                 base::Quote(again.value), first.line));
      }
    }
    if (type_error_count_ > errors_before) return false;
    if (std::holds_alternative<std::string*>(out) || std::holds_alternative<std::vector<std::string>*>(out)) {
      TypeError(i, out);
      return false;
    }
    MappingStruct(i, out);
    return true;
  }

  // The field of a record named `key`, or nothing.
  static std::optional<std::pair<int, Out>> Field(const Out& out, std::string_view key) {
    if (auto* const* p = std::get_if<Frontmatter*>(&out)) {
      if (key == "name") return std::pair<int, Out>{0, &(*p)->name};
      if (key == "description") return std::pair<int, Out>{1, &(*p)->description};
      if (key == "version") return std::pair<int, Out>{2, &(*p)->version};
      if (key == "metadata") return std::pair<int, Out>{3, &(*p)->metadata};
    } else if (auto* const* p = std::get_if<Metadata*>(&out)) {
      if (key == "ostrel") return std::pair<int, Out>{0, &(*p)->ostrel};
    } else if (auto* const* p = std::get_if<OstrelMeta*>(&out)) {
      if (key == "tools") return std::pair<int, Out>{0, &(*p)->tools};
      if (key == "engine") return std::pair<int, Out>{1, &(*p)->engine};
      if (key == "plugins") return std::pair<int, Out>{2, &(*p)->plugins};
      if (key == "workflow") return std::pair<int, Out>{3, &(*p)->workflow};
    }
    return std::nullopt;
  }

  // d.mappingStruct.
  void MappingStruct(int i, Out out) {
    std::unordered_set<std::string>* merged = merged_fields_;
    merged_fields_ = nullptr;
    int merge_node = -1;
    bool done[4] = {false, false, false, false};
    for (int k = At(i).first; k >= 0 && At(k).next >= 0; k = At(At(k).next).next) {
      const int v = At(k).next;
      if (IsMerge(k)) {
        merge_node = v;
        continue;
      }
      std::string name;
      if (!UnmarshalKey(k, name)) continue;
      if (merged && !merged->insert(name).second) continue;
      std::optional<std::pair<int, Out>> field = Field(out, name);
      if (!field) continue;
      if (done[field->first]) {
        AddTypeError(fmt::format("line {}: field {} already set in type {}", At(k).line, name, TypeName(out)));
        continue;
      }
      done[field->first] = true;
      Unmarshal(v, field->second);
    }
    merged_fields_ = merged;
    if (merge_node >= 0) Merge(i, merge_node, out);
  }

  // A key read into a string, as d.unmarshal(key, name) does.
  bool UnmarshalKey(int k, std::string& name) {
    keep_ = false;  // a key is not kept in the record
    const bool good = Unmarshal(k, &name);
    keep_ = true;
    return good;
  }

  // A key of the mapping that holds a merge, as d.unmarshal into interface{}
  // reads it: only a key that resolves to a Go string can hide a merged field.
  std::optional<std::string> KeyAsAny(int k) {
    Count();
    const Node& n = At(k);
    if (n.kind == NodeKind::kAlias) {
      if (n.alias < 0) return std::nullopt;
      if (active_aliases_.contains(k)) Fail(fmt::format("anchor '{}' value contains itself", n.value));
      active_aliases_.insert(k);
      ++alias_depth_;
      std::optional<std::string> key = KeyAsAny(n.alias);
      --alias_depth_;
      active_aliases_.erase(k);
      return key;
    }
    // A collection key cannot index Go's map: yaml.v3 itself crashes here.
    if (n.kind != NodeKind::kScalar) Fail("invalid map key in a mapping with a merge key");
    const std::string tag = GoTag(k);
    if (tag == kStrTag) return n.value;
    const Resolved r = Resolve(tag, n.value);
    if (r.tag == kBinaryTag) return DecodeBinary(n.value);
    if (r.kind == ResolvedKind::kString) return n.value;
    return std::nullopt;
  }

  // d.merge.
  void Merge(int parent, int merge, Out out) {
    std::unordered_set<std::string>* saved = merged_fields_;
    std::unordered_set<std::string> fields;
    if (!saved) {
      merged_fields_ = &fields;
      int pos = 0;
      for (int c = At(parent).first; c >= 0; c = At(c).next, ++pos) {
        if (pos % 2 != 0) continue;
        if (std::optional<std::string> key = KeyAsAny(c)) fields.insert(std::move(*key));
      }
    }
    auto want_map = [this](int i) {
      const Node& n = At(i);
      const bool map = n.kind == NodeKind::kMapping ||
                       (n.kind == NodeKind::kAlias && (n.alias < 0 || At(n.alias).kind == NodeKind::kMapping));
      if (!map) Fail("map merge requires map or sequence of maps as the value");
    };
    const Node& m = At(merge);
    if (m.kind == NodeKind::kSequence) {
      for (int c = m.first; c >= 0; c = At(c).next) {
        want_map(c);
        Unmarshal(c, out);
      }
    } else {
      want_map(merge);
      Unmarshal(merge, out);
    }
    merged_fields_ = saved;
  }

  const std::vector<Node>& nodes_;
  static constexpr size_t kShownTypeErrorBytes = base::kMaxRepoSkillBytes;
  std::vector<std::string> type_errors_;
  size_t type_error_bytes_ = 0;
  bool type_errors_full_ = false;  // the texts reached kShownTypeErrorBytes
  int64_t type_error_count_ = 0;
  std::unordered_set<int> active_aliases_;
  std::unordered_set<std::string>* merged_fields_ = nullptr;
  int64_t decode_count_ = 0;
  int64_t alias_count_ = 0;
  int alias_depth_ = 0;
  int depth_ = 0;
  uint64_t decoded_bytes_ = 0;
  bool keep_ = true;  // whether the text being decoded goes into the record
};

// What libyaml's reader refuses before any parsing: invalid UTF-8 and the
// characters YAML does not allow (C0 controls but tab, line feed and carriage
// return; DEL; C1 controls but NEL; surrogates; U+FFFE and U+FFFF).
base::Error CheckCharacters(std::string_view text) {
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    if (r.rune == base::kRuneError && r.size == 1) return base::Error::New("yaml: invalid UTF-8");
    const base::Rune c = r.rune;
    const bool allowed = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
                         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                         (c >= 0x10000 && c <= 0x10FFFF);
    if (!allowed) return base::Error::New("yaml: control characters are not allowed");
    text.remove_prefix(static_cast<size_t>(r.size));
  }
  return {};
}

// libyaml breaks lines at CR LF, a lone CR and NEL as well as LF, and reads
// each of them as LF inside a scalar; yaml-cpp knows only LF and CR LF.
std::string NormalizeBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\n';
    } else if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
      ++i;
      out += '\n';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

base::Result<Frontmatter> DecodeFrontmatter(std::string_view yaml) {
  if (base::Error err = CheckCharacters(yaml)) return err;
  Frontmatter fm;
  // A byte order mark opens the text for libyaml; yaml-cpp would not count it
  // in the offsets the tree builder relies on.
  if (yaml.starts_with("\xEF\xBB\xBF")) yaml.remove_prefix(3);
  const std::string text = NormalizeBreaks(yaml);
  try {
    std::istringstream in{text};
    YAML::Parser parser(in);
    TreeBuilder tree(text);
    parser.HandleNextDocument(tree);
    if (tree.root >= 0) Decoder(tree.nodes).Decode(tree.root, fm);
  } catch (const DecodeFailure& f) {
    return base::Error::New("yaml: " + f.message);
  } catch (const YAML::Exception& e) {
    // yaml-cpp refuses an alias to an unknown anchor while parsing, marked at
    // the alias; yaml.v3 names the anchor.
    if (const size_t at = Offset(e.mark); e.msg == YAML::ErrorMsg::UNKNOWN_ANCHOR && at < text.size() &&
                                          text[at] == '*') {
      const size_t end = text.find_first_of(" \t\n,[]{}", at);
      return base::Error::New(
          fmt::format("yaml: unknown anchor '{}' referenced", std::string_view(text).substr(at + 1, end - at - 1)));
    }
    return base::Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return base::Error::New(std::string("yaml: ") + e.what());
  }
  return fm;
}

}  // namespace ostrel::skill
