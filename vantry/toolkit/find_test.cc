#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"
#include "vantry/toolkit/toolkit_test_util.h"

namespace vantry::toolkit {
namespace {

using testing::Call;
using testing::Write;

TEST(FindArgsTest, Dialects) {
  FindParams p{.path = "ignored", .pattern = "*.go", .type = "file", .max_depth = 2, .exclude = "vendor"};
  EXPECT_EQ(buildFindArgs("/usr/bin/fdfind", "/w/s", p),
            (std::vector<std::string>{"--glob", "*.go", "--type", "f", "--max-depth", "2", "--exclude", "vendor",
                                      "--search-path", "/w/s"}));
  EXPECT_EQ(buildFindArgs("find", "/w/s", p), (std::vector<std::string>{"/w/s", "-type", "f", "-maxdepth", "2", "-not",
                                                                        "-path", "*/vendor/*", "-name", "*.go"}));
  FindParams loose{.type = "File", .max_depth = -1};
  EXPECT_EQ(buildFindArgs("find", "/w", loose), (std::vector<std::string>{"/w"}));
  EXPECT_EQ(buildFindArgs("fd", "/w", FindParams{.type = "directory"}),
            (std::vector<std::string>{"--type", "d", "--search-path", "/w"}));

  for (const char* fd : {"fd", "/usr/bin/fdfind", "fd-find", "/x/fd.exe"}) EXPECT_TRUE(isFdBinary(fd)) << fd;
  for (const char* other : {"find", "/usr/bin/fdx", "gfd"}) EXPECT_FALSE(isFdBinary(other)) << other;
  base::Result<std::string> bin = findBinary();
  ASSERT_TRUE(bin.ok());
  EXPECT_TRUE(*bin == "find" || (base::IsAbs(*bin) && isFdBinary(*bin))) << *bin;
}

TEST(GlobToRegexTest, Table) {
  struct Case {
    std::string glob, name;
    bool match;
  } cases[] = {
      {"a.b", "a.b", true},   {"a.b", "axb", false},   {"*.go", "a.go", true}, {"*.go", "a.go.bak", false},
      {"\\*", "*", true},     {"\\*", "a", false},     {"a?c", "abc", true},  {"[ab]x", "bx", true},
      {"[!a]x", "!x", true},  {"(x)|y", "(x)|y", true}, {"{a,b}", "{a,b}", true}, {"x\\", "x\\", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob + " " + c.name);
    RE2 re("^(?:" + globToRegex(c.glob) + ")$");
    ASSERT_TRUE(re.ok()) << re.error();
    EXPECT_EQ(RE2::FullMatch(c.name, re), c.match);
  }
}

class FindToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"a.go", "a.go.bak", "contest.go", "src/b.go", "src/deep/c.go", "vendor/v.go",
                          "src/vendor/w.go", ".hidden/h.go", ".dot"}) {
      Write(w_ + "/" + f, "x");
    }
    Write(w_ + "/.gitignore", "ignored.go\n");
    Write(w_ + "/ignored.go", "x");
    ASSERT_EQ(::mkfifo((w_ + "/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(outside_.path().c_str(), (w_ + "/escape").c_str()), 0);
    Write(outside_.path() + "/secret.go", "x");
  }

  static std::vector<std::string> SortedLines(const std::string& s) {
    std::vector<std::string> v = base::Split(s, "\n");
    std::sort(v.begin(), v.end());
    return v;
  }

  // The program run directly with the tool's arguments.
  std::string Direct(const std::string& program, const std::string& search, const FindParams& p) {
    base::RunOptions o;
    o.argv = buildFindArgs(program, search, p);
    o.argv.insert(o.argv.begin(), program);
    o.dir = w_;
    base::RunResult run = base::Run(base::Context::Background(), o);
    return std::string(base::TrimSpace(run.out.data));
  }

  struct Case {
    std::string args;
    FindParams p;
    std::string search;
  };
  std::vector<Case> Cases() {
    return {
        {R"({})", {}, w_},
        {R"({"pattern":"*.go"})", {.pattern = "*.go"}, w_},
        {R"({"pattern":"*.go","type":"file","exclude":"vendor"})",
         {.pattern = "*.go", .type = "file", .exclude = "vendor"}, w_},
        {R"({"type":"directory","max_depth":1})", {.type = "directory", .max_depth = 1}, w_},
        {R"({"path":"src","max_depth":1})", {.max_depth = 1}, w_ + "/src"},
    };
  }

  base::testsupport::TempDir tmp_, outside_;
  std::string w_ = tmp_.path() + "/w";  // the temporary directory's own name holds "test"
  Tool find_ = NewFindTool(w_);
};

TEST_F(FindToolTest, MatchesFdRunDirectly) {
  base::Result<std::string> fd = base::LookPath("fdfind");
  ASSERT_TRUE(fd.ok()) << "fd-find is installed by scripts/setup.sh";
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.args);
    Result r = Call(find_, c.args);
    EXPECT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(SortedLines(r.content), SortedLines(Direct(*fd, c.search, c.p)));
    EXPECT_EQ(r.content.find("secret"), std::string::npos);
  }
}

TEST_F(FindToolTest, SystemFindWithoutFd) {
  // A search path of executables with find and none of fd's names.
  base::testsupport::TempDir bin;
  ASSERT_EQ(::symlink("/usr/bin/find", (bin.path() + "/find").c_str()), 0);
  std::string old_path = std::getenv("PATH");
  ASSERT_EQ(::setenv("PATH", bin.path().c_str(), 1), 0);
  base::Result<std::string> program = findBinary();
  std::vector<std::pair<std::string, std::string>> got;
  for (const Case& c : Cases()) got.emplace_back(Call(find_, c.args).content, Direct("find", c.search, c.p));
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(*program, "find");
  for (auto& [tool, direct] : got) EXPECT_EQ(SortedLines(tool), SortedLines(direct));
}

TEST_F(FindToolTest, Failures) {
  EXPECT_EQ(Call(find_, R"({"path":"a.go"})").content, "path must be a directory");
  EXPECT_EQ(Call(find_, R"({"path":"../"})").content, "error: path escapes working directory");
  EXPECT_EQ(Call(find_, R"({"path":"escape"})").content, "error: path escapes working directory");
  EXPECT_EQ(Call(find_, R"({"path":"nope"})").content,
            "error accessing path: stat " + w_ + "/nope: no such file or directory");
  Result none = Call(find_, R"({"pattern":"*.none"})");
  EXPECT_EQ(none.content, "no matches found");
  EXPECT_FALSE(none.is_error);
  EXPECT_EQ(Call(find_, R"({"max_depth":"x"})").content,
            "invalid parameters: json: cannot unmarshal string into Go struct field FindParams.max_depth of type int");
}

TEST_F(FindToolTest, BuiltinWalk) {
  auto walk = [&](FindParams p, const std::string& search = "") {
    return runFindGoFallback(base::Context::Background(), w_, search.empty() ? w_ : search, p).content;
  };
  EXPECT_EQ(walk({.max_depth = 1}), "a.go\na.go.bak\ncontest.go\nescape\nignored.go\npipe\nsrc\nvendor");
  EXPECT_EQ(walk({.pattern = "*.go", .exclude = "test"}),
            "a.go\nignored.go\nsrc/b.go\nsrc/deep/c.go\nsrc/vendor/w.go\nvendor/v.go");
  EXPECT_EQ(walk({.type = "directory"}), "src\nsrc/deep\nsrc/vendor\nvendor");
  EXPECT_EQ(walk({.pattern = "*.go", .type = "file", .max_depth = 2, .exclude = "vendor"}, w_ + "/src"),
            "src/b.go\nsrc/deep/c.go");
  EXPECT_EQ(walk({.exclude = "src"}, w_ + "/src"), "no matches found");
  EXPECT_TRUE(walk({.pattern = "["}).starts_with("invalid pattern: "));
  EXPECT_EQ(walk({}, w_ + "/a.go"), "path must be a directory");
}

}  // namespace
}  // namespace vantry::toolkit
