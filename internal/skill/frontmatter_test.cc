#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/testsupport/golden.h"
#include "internal/skill/skill.h"
#include "internal/skill/skill_internal.h"

namespace ostrel::skill {

void PrintTo(const Frontmatter& fm, std::ostream* os) {
  *os << "{name " << base::Quote(fm.name) << ", description " << base::Quote(fm.description) << ", version "
      << base::Quote(fm.version);
  if (const auto& o = fm.metadata.ostrel) {
    *os << ", ostrel {tools " << testing::PrintToString(o->tools) << ", engine " << base::Quote(o->engine)
        << ", plugins " << testing::PrintToString(o->plugins) << ", workflow " << base::Quote(o->workflow) << "}";
  }
  *os << "}";
}

namespace {

// A golden text: a JSON string, or {"hex": "..."} for bytes that are not UTF-8.
std::string Text(const base::json::Value& v) {
  if (v.is_string()) return v.str();
  const base::json::Value* hex = v.Find("hex");
  return hex ? base::testsupport::Unhex(hex->str()) : std::string();
}

std::vector<std::string> Texts(const base::json::Value* v) {
  std::vector<std::string> out;
  if (v) {
    for (const base::json::Value& e : v->items()) out.push_back(Text(e));
  }
  return out;
}

// Every SKILL.md of tools/golden/skillyaml splits and decodes as Go's yaml.v3
// does: the same front matter and body, or a failure where Go fails.
TEST(Parse, MatchesGoGolden) {
  auto doc = base::json::Parse(base::testsupport::ReadGoldenFile("internal/skill/testdata/frontmatter_golden.json"));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  ASSERT_FALSE(doc->root().items().empty());
  for (const base::json::Value& c : doc->root().items()) {
    SCOPED_TRACE(c.Find("case")->str());
    base::Result<ParsedSkill> got = Parse(Text(*c.Find("in")));
    if (!c.Find("ok")->boolean()) {
      ASSERT_FALSE(got.ok()) << "front matter decoded: " << got->front_matter.name;
      EXPECT_TRUE(got.error().message().starts_with("yaml frontmatter: yaml: ")) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    Frontmatter want{.name = Text(*c.Find("name")),
                     .description = Text(*c.Find("description")),
                     .version = Text(*c.Find("version"))};
    if (const base::json::Value* o = c.Find("ostrel"); !o->is_null()) {
      want.metadata.ostrel = OstrelMeta{.tools = Texts(o->Find("tools")),
                                        .engine = Text(*o->Find("engine")),
                                        .plugins = Texts(o->Find("plugins")),
                                        .workflow = Text(*o->Find("workflow"))};
    }
    EXPECT_EQ(got->front_matter, want);
    EXPECT_EQ(got->body, Text(*c.Find("body")));
  }
}

// The escapes of a double-quoted scalar decode to UTF-8 text as in Go, next
// to characters whose encoding holds the same bytes.
TEST(Parse, DoubleQuotedEscapesAreCharacters) {
  base::Result<Frontmatter> got = DecodeFrontmatter("name: \"\\N\\_\\x85\\u00a0 \u00e0\\N\"\nversion: \"\\_\"\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->name, "\u0085\u00a0\u0085\u00a0 \u00e0\u0085");
  EXPECT_EQ(got->version, "\u00a0");
}

// The decoder's own failures carry yaml.v3's texts (the golden cases check
// only that Go fails too).
TEST(Parse, DecodeErrorTextsMatchGo) {
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"name: a\nname: b\nx: 1\nname: c\n",
       "yaml: unmarshal errors:\n  line 2: mapping key \"name\" already defined at line 1\n"
       "  line 4: mapping key \"name\" already defined at line 1\n"
       "  line 4: mapping key \"name\" already defined at line 2"},
      {"metadata:\n  ostrel:\n    workflow: a\n    workflow: b\n",
       "yaml: unmarshal errors:\n  line 4: mapping key \"workflow\" already defined at line 3"},
      {"name: a\nversion: [1]\ndescription: {x: 1}\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!map into string"},
      {"metadata: abcdefghijklmno\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefg...` into skill.Metadata"},
      {"name: *x\n", "yaml: unknown anchor 'x' referenced"},
      {"metadata: {ostrel: {tools: [a, *zz]}}\n", "yaml: unknown anchor 'zz' referenced"},
      {"name: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"},
      {"name: !!timestamp 2001-02-30\n", "yaml: cannot decode !!str `2001-02-30` as a !!timestamp"},
      {"<<: [1]\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"name: !e!tag c\n", "yaml: found undefined tag handle"},
      {"metadata:\n  ostrel:\n    tools:\n    - !q!r a\n", "yaml: line 3: found undefined tag handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    base::Result<Frontmatter> got = DecodeFrontmatter(c.yaml);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Every pair of equal keys is reported, however many.
  std::string six_names, pairs = "yaml: unmarshal errors:";
  for (int i = 1; i <= 6; ++i) six_names += "name: a\n";
  for (int first = 1; first <= 5; ++first) {
    for (int again = first + 1; again <= 6; ++again) {
      pairs += fmt::format("\n  line {}: mapping key \"name\" already defined at line {}", again, first);
    }
  }
  base::Result<Frontmatter> six = DecodeFrontmatter(six_names);
  ASSERT_FALSE(six.ok());
  EXPECT_EQ(six.error().message(), pairs);
  // A handle declared by a %TAG directive stands.
  base::Result<Frontmatter> declared = DecodeFrontmatter("%TAG !e! tag:yaml.org,2002:\n---\nname: !e!str 1\n");
  ASSERT_TRUE(declared.ok()) << declared.error().message();
  EXPECT_EQ(declared->name, "1");
}

// What a hostile front matter can make of the worker: aliases may not
// multiply the text decoded into the record past a fixed budget (even where
// Go's alias-ratio check would let them), nesting beyond the parser's limit
// and merge chains beyond the decoder's fail instead of exhausting the stack.
TEST(Parse, HostileFrontMatterFailsCleanly) {
  auto aliased = [](int copies) {
    std::string fm = "s: &s " + std::string(64 << 10, 'x') + "\nmetadata: {ostrel: {tools: [";
    for (int i = 0; i < copies; ++i) fm += "*s, ";
    return fm + "end]}}";
  };
  std::string chain = "a0: &a0 {name: deep}\n";
  for (int i = 1; i < 2000; ++i) chain += fmt::format("a{}: &a{} {{<<: *a{}}}\n", i, i, i - 1);
  chain += "<<: *a1999";

  struct Case {
    std::string name;
    std::string yaml;
    std::string error;  // empty: decodes
  } cases[] = {
      {"aliases within the budget", aliased(15), ""},
      {"aliases past the budget", aliased(17), "yaml: decoded text exceeds 1048576 bytes"},
      {"nesting past the parser's limit", "extra: " + std::string(200000, '[') + std::string(200000, ']'),
       "yaml: line 1: bad file"},
      {"merge chain past the decoder's limit", chain, "yaml: exceeded max decoding depth of 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Frontmatter> got = DecodeFrontmatter(c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace ostrel::skill
