#include "base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/testsupport/golden.h"
#include "base/text.h"

namespace base::json {
namespace {

using testsupport::Unhex;

// The record of tools/golden/json (Go's Rec): one field of each kind.
struct Inner {
  std::string name{};
  std::string kind{};
};

struct Rec {
  std::string text{};
  int64_t count = 0;
  float ratio = 0;
  bool flag = false;
  std::optional<Inner> inner{};
  std::vector<std::string> list{};
  std::map<std::string, std::string> labels{};
  RawMessage raw{};
  Bytes data{};
  std::string ks{};
};

void ToJSON(Writer& w, const Inner& in) {
  w.BeginObject();
  w.Member("name", in.name);
  w.MemberOmitEmpty("kind", in.kind);
  w.EndObject();
}

Error FromJSON(const Value& v, Inner& in) {
  return DecodeObject(v, "main.Inner", {{"name", in.name}, {"kind", in.kind}});
}

void ToJSON(Writer& w, const Rec& r) {
  w.BeginObject();
  w.Member("text", r.text);
  w.Member("count", r.count);
  w.Member("ratio", r.ratio);
  w.Member("flag", r.flag);
  w.MemberOmitEmpty("inner", r.inner);
  w.MemberOmitEmpty("list", r.list);
  w.MemberOmitEmpty("labels", r.labels);
  w.MemberOmitEmpty("raw", r.raw);
  w.MemberOmitEmpty("data", r.data);
  w.MemberOmitEmpty("ks", r.ks);
  w.EndObject();
}

Error FromJSON(const Value& v, Rec& r) {
  return DecodeObject(v, "main.Rec",
                      {{"text", r.text},
                       {"count", r.count},
                       {"ratio", r.ratio},
                       {"flag", r.flag},
                       {"inner", r.inner},
                       {"list", r.list},
                       {"labels", r.labels},
                       {"raw", r.raw},
                       {"data", r.data},
                       {"ks", r.ks}});
}

std::string Text(const Result<std::string>& r) { return r.ok() ? *r : "ERR " + r.error().message(); }

TEST(JSONWrite, StringsAsGo) {
  auto rows = testsupport::ReadGoldenRows("base/testdata/json_strings.txt");
  ASSERT_GT(rows.size(), 40u);
  for (const auto& r : rows) {
    std::string in = Unhex(r[0]);
    SCOPED_TRACE(r[0]);
    EXPECT_EQ(Text(Marshal(in)), r[1]);
    EXPECT_EQ(Text(Marshal(in, {.escape_html = false})), r[2]);
  }
}

// The golden strings again, placed at every offset of a long plain text and
// cut off at its end, so that the block-at-a-time scans meet each special or
// broken byte on and across every block boundary, writing and reading.
TEST(JSONWrite, StringsAsGoAtEveryOffset) {
  auto rows = testsupport::ReadGoldenRows("base/testdata/json_strings.txt");
  const std::string pad = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (const auto& r : rows) {
    std::string in = Unhex(r[0]);
    SCOPED_TRACE(r[0]);
    const std::string html = r[1].substr(1, r[1].size() - 2);
    const std::string plain = r[2].substr(1, r[2].size() - 2);
    for (size_t at = 0; at <= 33; ++at) {
      const std::string head = pad.substr(0, at);
      const std::string tail = pad.substr(at);
      EXPECT_EQ(Text(Marshal(head + in + tail)), "\"" + head + html + tail + "\"");
      EXPECT_EQ(Text(Marshal(head + in + tail, {.escape_html = false})), "\"" + head + plain + tail + "\"");
      EXPECT_EQ(Text(Marshal(head + in)), "\"" + head + html + "\"");
      // Reading the raw bytes (where JSON allows them) gives what reading
      // Go's escaped form gives.
      if (std::any_of(in.begin(), in.end(), [](char c) {
            return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
          })) {
        continue;
      }
      std::string raw_read, escaped_read;
      ASSERT_FALSE(Unmarshal("\"" + head + in + tail + "\"", raw_read));
      ASSERT_FALSE(Unmarshal("\"" + head + plain + tail + "\"", escaped_read));
      EXPECT_EQ(raw_read, escaped_read);
    }
  }
}

std::string Repeat(std::string_view s, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

// Go's encodeState.string one byte at a time, with no scanning ahead: what
// the Writer's block-at-a-time scans and buffered output must equal.
std::string ReferenceQuoted(std::string_view s, bool html) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && (!html || (c != '<' && c != '>' && c != '&'))) {
        out += static_cast<char>(c);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        constexpr char kHexDigits[] = "0123456789abcdef";
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
      }
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(r.size)));
    }
    i += static_cast<std::size_t>(r.size);
  }
  return out + "\"";
}

// Texts made of tricky pieces (controls, quotes, HTML characters, U+2028
// and U+2029, valid and broken UTF-8, long plain runs that cross the
// writer's buffer) written as strings and as keys, with and without HTML
// escaping, equal the reference byte for byte.
TEST(JSONWrite, StringsMatchTheByteAtATimeReference) {
  const std::vector<std::string> pieces = {
      "a", "plain text ", std::string(1, '\0'), "\x01", "\x1f", "\n", "\r", "\t", "\"", "\\", "<", ">", "&",
      "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80",
      "\xc3", "\x80", "\xff", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xef\xbf\xbd",
      std::string(100, 'x'), std::string(300, 'y'), std::string(127, '<'), std::string(50, '\n'),
      std::string(90, 'z') + "\xe2\x80\xa8",
  };
  // Long runs that cross the parts the writer takes a text in.
  const std::vector<std::string> long_pieces = {
      std::string(5000, 'q'), Repeat("\xc3\xa9", 2100), Repeat("\xe2\x80\xa8", 1500), Repeat("<\n", 2500),
      Repeat("\xf0\x9f\x98\x80", 1100),
  };
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const std::size_t count = next() % 12;
    for (std::size_t k = 0; k < count; ++k) {
      in += next() % 16 == 0 ? long_pieces[next() % long_pieces.size()] : pieces[next() % pieces.size()];
    }
    if (round % 7 == 0 && !in.empty()) in.resize(next() % in.size());  // cut anywhere, inside a rune too
    SCOPED_TRACE(::testing::PrintToString(in));
    for (bool html : {true, false}) {
      Writer w({.escape_html = html});
      w.BeginArray();
      w.String(in);
      w.EndArray();
      ASSERT_EQ(w.str(), "[" + ReferenceQuoted(in, html) + "]");
      Writer k({.escape_html = html});
      k.BeginObject();
      k.Key(in);
      k.Null();
      k.EndObject();
      ASSERT_EQ(k.str(), "{" + ReferenceQuoted(in, html) + ":null}");
    }
  }
}

TEST(JSONWrite, FloatsAsGo) {
  auto rows = testsupport::ReadGoldenRows("base/testdata/json_floats.txt");
  ASSERT_GT(rows.size(), 600u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    double d = std::bit_cast<double>(static_cast<uint64_t>(std::stoull(r[0], nullptr, 16)));
    EXPECT_EQ(Text(Marshal(d)), r[1]);
    if (r[3].empty()) continue;
    float f = std::bit_cast<float>(static_cast<uint32_t>(std::stoul(r[2], nullptr, 16)));
    EXPECT_EQ(Text(Marshal(f)), r[3]);
  }
}

TEST(JSONRead, DecodesAsGo) {
  auto rows = testsupport::ReadGoldenRows("base/testdata/json_decode.txt");
  ASSERT_GT(rows.size(), 80u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 4u);
    std::string in = Unhex(r[1]);
    SCOPED_TRACE(r[0] + " " + in);
    if (r[0] == "rec") {
      Rec rec;
      Error err = Unmarshal(in, rec);
      EXPECT_EQ(err ? err.message() : "", r[3]);
      EXPECT_EQ(Text(Marshal(rec)), r[2]);
    } else {
      Result<std::string> out = CanonicalJSON(in);
      EXPECT_EQ(out.ok() ? *out : "", r[2]);
      EXPECT_EQ(out.ok() ? "" : out.error().message(), r[3]);
    }
  }
}

TEST(JSONWrite, RecordsAsGo) {
  std::map<std::string, std::vector<std::string>> want;
  for (auto& r : testsupport::ReadGoldenRows("base/testdata/json_encode.txt")) want[r[0]] = r;
  auto check = [&](const std::string& name, const Result<std::string>& got) {
    SCOPED_TRACE(name);
    ASSERT_EQ(want[name].size(), 3u);
    EXPECT_EQ(got.ok() ? *got : "", want[name][1]);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), want[name][2]);
  };
  check("zero", Marshal(Rec{}));
  Rec full{.text = "t<>",
           .count = -3,
           .ratio = 0.7f,
           .flag = true,
           .inner = Inner{.name = "n"},
           .list = {"a", "b"},
           .labels = {{"b", "2"}, {"a", "1"}, {"B", "0"}, {"é", "x"}, {"", "e"}},
           .raw = {" { \"z\" : [ 1.50 , \"<a&b>\" ] , \"a\" : null } "},
           .data = {0, 1, 2, 250, 251, 252, 253, 254, 255},
           .ks = "k"};
  check("full", Marshal(full));
  check("nan64", Marshal(Rec{.ratio = std::numeric_limits<float>::quiet_NaN()}));
  check("inf32", Marshal(Rec{.ratio = std::numeric_limits<float>::infinity()}));
  check("nan_any", Marshal(nlohmann::json{{"x", std::nan("")}}));
  check("neginf", Marshal(-std::numeric_limits<double>::infinity()));
  check("raw_bad", Marshal(Rec{.raw = {R"({"a":})"}}));
  check("raw_trailing", Marshal(Rec{.raw = {"{} {}"}}));
  check("raw_ws", Marshal(Rec{.raw = {" \"\\u00e9\xff\" "}}));

  // Errors carry their class.
  EXPECT_TRUE(Is(Marshal(std::nan("")).error(), ErrUnsupportedValue));
  EXPECT_TRUE(Is(Marshal(Rec{.raw = {"{"}}).error(), ErrSyntax));
  EXPECT_EQ(Text(Marshal(std::vector<Bytes>{{}, {'h', 'e'}})), R"(["","aGU="])");
  EXPECT_EQ(Text(Marshal(RawMessage{})), "null");
}

// A pre-quoted key takes Key's place with its commas: first, after a
// member and inside a nested object.
TEST(JSONWrite, QuotedKeysWriteAsKeys) {
  auto write = [](bool quoted) {
    Writer w;
    auto key = [&](std::string_view name, std::string_view as_quoted) {
      if (quoted) {
        w.QuotedKey(as_quoted);
      } else {
        w.Key(name);
      }
    };
    w.BeginObject();
    key("role", R"("role":)");
    w.String("tool");
    key("function", R"("function":)");
    w.BeginObject();
    key("name", R"("name":)");
    w.String("f");
    w.EndObject();
    key("type", R"("type":)");
    w.Encoded(R"("function")");
    w.EndObject();
    return std::move(w).str();
  };
  EXPECT_EQ(write(true), R"({"role":"tool","function":{"name":"f"},"type":"function"})");
  EXPECT_EQ(write(true), write(false));
}

TEST(JSONWrite, GenericValuesAreGoMaps) {
  nlohmann::ordered_json schema = {{"type", "object"},
                                   {"properties", {{"b", {{"type", "integer"}}}, {"a", 1.5}}},
                                   {"required", {"b"}},
                                   {"blob", nlohmann::ordered_json::binary({1, 2, 3})},
                                   {"n", -7},
                                   {"big", 18446744073709551615ull}};
  EXPECT_EQ(Text(Marshal(schema)),
            R"({"big":18446744073709551615,"blob":"AQID","n":-7,)"
            R"("properties":{"a":1.5,"b":{"type":"integer"}},"required":["b"],"type":"object"})");
  std::unordered_map<std::string, int> m{{"z", 1}, {"a", 2}, {"m", 3}};
  EXPECT_EQ(Text(Marshal(m)), R"({"a":2,"m":3,"z":1})");
}

TEST(JSONRead, ErrorsHaveIdentity) {
  Rec rec;
  Error err = Unmarshal(R"({"count":"x","text":5})", rec);
  EXPECT_TRUE(Is(err, ErrUnmarshalType));
  EXPECT_EQ(err.message(), "json: cannot unmarshal string into Go struct field Rec.count of type int");
  EXPECT_TRUE(Is(Unmarshal("{", rec), ErrSyntax));
  // A type error wrapped by a caller keeps its identity and text.
  Error wrapped = Wrap(Unmarshal("[1]", rec), "read request");
  EXPECT_EQ(wrapped.message(), "read request: json: cannot unmarshal array into Go value of type main.Rec");
  EXPECT_TRUE(Is(wrapped, ErrUnmarshalType));

  int small = 5;
  EXPECT_EQ(Unmarshal("4294967296", small).message(),
            "json: cannot unmarshal number 4294967296 into Go value of type int");
  EXPECT_EQ(small, 5);
  unsigned long long u = 0;
  EXPECT_EQ(Unmarshal("-1", u).message(), "json: cannot unmarshal number -1 into Go value of type uint64");
  EXPECT_FALSE(Unmarshal("18446744073709551615", u));
  EXPECT_EQ(u, 18446744073709551615ull);
}

TEST(JSONRead, NestingDepthIsBounded) {
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Parse(ok).ok());
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  Result<Document> doc = Parse(deep);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message(), "exceeded max depth");
}

TEST(JSONRead, ValueCountIsBoundedWhenAsked) {
  // Five values: the object, the array and its two numbers, the empty object.
  const std::string text = R"({"a":[1,2],"b":{}})";
  EXPECT_TRUE(Parse(text, {.max_values = 5}).ok());
  for (const Error& err : {Parse(text, {.max_values = 4}).error(), ParseFirst(text, {.max_values = 4}).error(),
                           ParseFirst("[0,0,0,0,0", {.max_values = 4}).error()}) {
    EXPECT_TRUE(Is(err, ErrTooManyValues));
    EXPECT_EQ(err.message(), "json: too many values: more than 4");
  }
  // What follows the first value is never counted.
  EXPECT_TRUE(ParseFirst("[0] [0,0,0,0,0]", {.max_values = 2}).ok());
  // Unbounded by default.
  std::string zeros = "[0";
  for (int i = 0; i < 100000; ++i) zeros += ",0";
  EXPECT_EQ(Parse(zeros + "]").value().root().items().size(), 100001u);
}

TEST(JSONRead, CallbackFieldsAndFind) {
  Result<Document> doc = Parse(R"({"Mode":"fast","extra":{"X":1,"x":2},"mode":"slow"})");
  ASSERT_TRUE(doc.ok());
  std::string mode;
  std::string seen;
  Error err = DecodeObject(doc->root(), "opts",
                           {{"mode", mode}, {"extra", [&](const Value& v) -> Error {
                              seen = std::string(v.raw());
                              return {};
                            }}});
  EXPECT_FALSE(err);
  EXPECT_EQ(mode, "slow");
  EXPECT_EQ(seen, R"({"X":1,"x":2})");
  const Value* extra = doc->root().Find("EXTRA");
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->Find("x")->raw(), "2");
  EXPECT_EQ(extra->Find("X")->raw(), "1");
  EXPECT_EQ(doc->root().Find("missing"), nullptr);
}

TEST(JSONRead, Int64NamesItsType) {
  const struct {
    const char* doc;
    std::int64_t want;
    const char* err;
  } cases[] = {
      {R"({"id":9007199254740993})", 9007199254740993, ""},
      {R"({"id":1.5})", 0, "json: cannot unmarshal number 1.5 into Go struct field T.id of type int64"},
      {R"({"id":"7"})", 0, "json: cannot unmarshal string into Go struct field T.id of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Result<Document> doc = Parse(c.doc);
    ASSERT_TRUE(doc.ok());
    std::int64_t id = 0;
    Error err = DecodeObject(doc->root(), "T", {{"id", Int64(id)}});
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(id, c.want);
  }
}

TEST(JSONRead, FoldEqual) {
  struct Case {
    std::string_view name, key;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"kind", "KIND", true},
                                         {"kind", "\u212aind", true},
                                         {"ks", "k\u017f", true},
                                         {"name", "nam\u017f", false},
                                         {"a_b", "A_B", true},
                                         {"a_b", "a\x7f" "b", false},
                                         {"ab", "abc", false},
                                         {"abc", "ab", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FoldEqual(c.name, c.key), c.want);
  }
}

TEST(JSONCompact, KeepsNumbersAndOrder) {
  EXPECT_EQ(Text(Compact(" { \"b\" : 1.50 , \"a\" : [ \"<x>\" ] } ")), R"({"b":1.50,"a":["\u003cx\u003e"]})");
  EXPECT_EQ(Text(Compact(R"(["<\">"])", false)), R"(["<\">"])");
  EXPECT_EQ(Compact("[1,]").error().message(), "invalid character ']' looking for beginning of value");
}

TEST(JSONParseFirst, ReadsOneValueAsGoDecoder) {
  Result<Document> doc = ParseFirst(" {\"a\":1} trailing {");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->root().Find("a")->raw(), "1");
  EXPECT_EQ(ParseFirst("12").value().root().raw(), "12");
  EXPECT_EQ(ParseFirst(" \n").error().message(), "EOF");
  // Cut inside an object, a literal, a number or an escape: all alike to the decoder.
  for (const char* cut : {"{\"a\":[1,", "tru", "-", "1.", "\"\\u1"}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(ParseFirst(cut).error().message(), "unexpected EOF");
  }
  EXPECT_EQ(ParseFirst("{\"a\":x}").error().message(),
            "invalid character 'x' looking for beginning of value");
}

}  // namespace
}  // namespace base::json
