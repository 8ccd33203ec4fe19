/*
 * Runs discovery over small source trees and checks the count, the joined errors and what the
 * registry holds afterwards. Most tests use an in-memory SourceFS, so unreadable files and odd
 * layouts need no disk. The last one writes real files to check how DirFS treats a symbolic link.
 * The Go samples are parsed by the real helper, so the expected parse error is the parser's own
 * wording.
 */
#include "internal/tools/discover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/path.h"
#include "base/testsupport/temp.h"

namespace ostrel::tools {
namespace {

// An in-memory tree: files by path; directories are implied by the paths.
// A file whose text is "\x01unreadable" fails to read.
class MapFS final : public SourceFS {
 public:
  explicit MapFS(std::map<std::string, std::string> files) : files_(std::move(files)) {}

  base::Result<std::vector<std::string>> ReadDir(const base::Context&, const std::string& dir) const override {
    std::vector<std::string> names;
    // The top directory "." has no prefix, because the stored paths are relative to it.
    std::string prefix = dir == "." ? "" : dir + "/";
    for (const auto& [path, text] : files_) {
      if (!path.starts_with(prefix)) continue;
      std::string rest = path.substr(prefix.size());
      // Keeps the first element below dir: for "tools/sub/e.go" in "tools" that is "sub". Without
      // a slash the whole rest is the name.
      std::string name = rest.substr(0, rest.find('/'));
      // The map is sorted, so paths below one subdirectory stand together and a look at the last
      // name is enough to list it once.
      if (names.empty() || names.back() != name) names.push_back(name);
    }
    // Directories exist only through their files, so one without files is an error here. Glob
    // takes that as no matches.
    if (names.empty()) return base::Error::New("open " + dir + ": file does not exist");
    return names;
  }

  base::Result<std::string> ReadFile(const base::Context&, const std::string& name) const override {
    auto it = files_.find(name);
    if (it == files_.end() || it->second == "\x01unreadable") return base::Error::New("open " + name + ": denied");
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

// Six Register calls, of which the first three count. Only the first has a plain entry literal,
// and it also uses Go spellings such as a raw string, 0x1 and -1_000.
constexpr char kQualifiedAndPlain[] = R"(package tools

import "example.com/tools"

func init() {
	// Package-qualified, with an entry literal and a nested schema.
	tools.DefaultRegistry().Register(tools.ToolEntry{
		Name:        "lookup",
		Description: `Looks a word up.`,
		Schema: tools.JSONSchema{
			"type": "object",
			"properties": map[string]any{
				"word":  map[string]any{"type": "string", "minLength": 0x1},
				"lang":  map[string]any{"enum": []any{"en", "de"}},
				"empty": map[string]any{},
			},
			"required": []string{"word"},
		},
		RequiresEnv:        []string{"DICT_KEY"},
		IsAsync:            true,
		MaxResultSizeChars: -1_000,
	})
	// Plain, with a variable: counted, no literal.
	DefaultRegistry().Register(entry)
	// Behind address-of: counted, no literal.
	DefaultRegistry().Register(&ToolEntry{Name: "ptr"})
	// Other receivers are no registrations.
	local.Register(ToolEntry{Name: "local"})
	NewRegistry().Register(ToolEntry{Name: "fresh"})
	DefaultRegistry.Register(ToolEntry{Name: "no call"})
}
)";

TEST(DiscoverTest, CountsRegistrationsAcrossFilesAndJoinsFileErrors) {
  // The text file fails the "*.go" pattern and sub/e.go lies one level too deep. Counting the
  // latter would make the total 5. In d.go the call sits inside a function literal, behind another
  // package name.
  MapFS fs({
      {"tools/a.go", kQualifiedAndPlain},
      {"tools/b.go", "package tools\n\nfunc {\n"},
      {"tools/c.go", "\x01unreadable"},
      {"tools/d.go", "package tools\nvar _ = func() { x.DefaultRegistry().Register(ToolEntry{}) }\n"},
      {"tools/notes.txt", "DefaultRegistry().Register(ToolEntry{})"},
      {"tools/sub/e.go", "package sub\nfunc f() { DefaultRegistry().Register(ToolEntry{}) }\n"},
  });
  std::unique_ptr<Registry> reg = NewRegistry();
  // An entry with a handler is registered first, so the check at the end shows that discovery
  // neither removed it nor added to it.
  ASSERT_FALSE(reg->Register({.name = "kept", .handler = [](const base::Context&, const auto&) {
                                return base::Result<Value>(Value());
                              }}));

  Discovery d = reg->Discover(base::Context::Background(), fs, "tools");
  // a.go: three registrations; d.go: one; b.go does not parse, c.go cannot be
  // read, and neither stops the others.
  EXPECT_EQ(d.count, 4);
  ASSERT_TRUE(d.err);
  // The errors follow path order, one to a line. The prefix tells the step that failed: "parse"
  // for the helper, "read" for the file system.
  EXPECT_EQ(d.err.message(),
            "parse tools/b.go: tools/b.go:3:6: expected 'IDENT', found '{'\n"
            "read tools/c.go: open tools/c.go: denied");
  // Entries read from source have no handler: the registry refuses them all.
  ASSERT_EQ(reg->All().size(), 1u);
  EXPECT_EQ(reg->All()[0].name, "kept");
}

TEST(DiscoverTest, EmptyDirectoriesAndBadPatterns) {
  MapFS fs(std::map<std::string, std::string>{{"tools/readme.md", "x"}});
  std::unique_ptr<Registry> reg = NewRegistry();
  // One directory without Go files, one that does not exist, and the top of the tree, which holds
  // just "tools". None of them is an error.
  for (const char* dir : {"tools", "missing", ""}) {
    Discovery d = reg->Discover(base::Context::Background(), fs, dir);
    EXPECT_EQ(d.count, 0) << dir;
    EXPECT_FALSE(d.err) << dir;
  }
  // The unclosed bracket sits in the directory part, so the pattern is refused although no file
  // was looked at.
  Discovery bad = reg->Discover(base::Context::Background(), fs, "[");
  EXPECT_EQ(bad.count, 0);
  EXPECT_TRUE(base::Is(bad.err, base::ErrBadPattern));
}

// Go's parser allows literals nested tens of thousands deep; reading one back
// must not exhaust the worker's stack.
TEST(DiscoverTest, DeeplyNestedSchemaIsRead) {
  std::string schema;
  constexpr int kDepth = 30000;
  // Opens one literal per level, and the braces added below close them all. At depth 2 the text
  // would be M{"a": M{"a": 1}}.
  for (int i = 0; i < kDepth; ++i) schema += "M{\"a\": ";
  schema += "1";
  schema += std::string(kDepth, '}');
  MapFS fs(std::map<std::string, std::string>{{"deep.go", "package p\nfunc f() { DefaultRegistry().Register(T{Name: \"deep\", Schema: " + schema +
                            "}) }\n"}});
  Discovery d = NewRegistry()->Discover(base::Context::Background(), fs, ".");
  EXPECT_EQ(d.count, 1);
  // A schema that failed to decode would show up here as a parse error of the file, so no error
  // means it was read to the bottom.
  EXPECT_FALSE(d.err) << d.err.message();
}

// On disk, tool sources are read as repository files: a symbolic link is not
// followed.
TEST(DiscoverTest, DirFSReadsNoLinks) {
  base::testsupport::TempDir tmp;
  ASSERT_FALSE(base::testsupport::WriteFile(tmp.path() + "/src/a.go",
                                            "package p\nfunc f() { DefaultRegistry().Register(T{}) }\n"));
  ASSERT_FALSE(base::testsupport::WriteFile(tmp.path() + "/outside.go",
                                            "package p\nfunc f() { DefaultRegistry().Register(T{}) }\n"));
  // The target is relative to src and does exist, so following the link would succeed and raise
  // the count to 2.
  ASSERT_EQ(::symlink("../outside.go", (tmp.path() + "/src/b.go").c_str()), 0);
  std::unique_ptr<SourceFS> fs = DirFS(tmp.path());
  Discovery d = NewRegistry()->Discover(base::Context::Background(), *fs, "src");
  EXPECT_EQ(d.count, 1);
  // The link is still listed as a directory entry. It is the reading that refuses it, hence the
  // "read" prefix.
  EXPECT_EQ(d.err.message(), "read src/b.go: open " + tmp.path() + "/src/b.go: symbolic link not followed");
}

}  // namespace
}  // namespace ostrel::tools
