#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/json.h"
#include "base/process.h"
#include "base/testsupport/golden.h"
#include "base/text.h"
#include "vantry/toolkit/rg/rg.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"
#include "vantry/toolkit/toolkit_test_util.h"

namespace vantry::toolkit {
namespace {

using testing::Call;
using testing::Write;

TEST(GrepMatchLineTest, AgreesWithTheExpression) {
  RE2 re(grepMatchLineRe);
  for (const char* line : {"a:1:x", "a:1:", ":1:", "a::1:", "a:b:1:x", "a-1-x", "a:1x:", "a:12", "src/x.go:10:y",
                           "file-3-text with a:99: in it", "", "x", "::", "a:é:1:", "é:1:"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(isGrepMatchLine(line), RE2::PartialMatch(line, re));
  }
}

// The built-in searches report a malformed expression as Go's regexp does.
TEST(GoRegexpErrorTest, AgreesWithGo) {
  base::Result<base::json::Document> doc =
      base::json::Parse(base::testsupport::ReadGoldenFile("vantry/toolkit/testdata/regexp_errors.json"));
  ASSERT_TRUE(doc.ok());
  ASSERT_FALSE(doc->root().items().empty());
  for (const base::json::Value& c : doc->root().items()) {
    const std::string& expr = c.Find("expr")->str();
    SCOPED_TRACE(expr);
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(expr, opts);
    EXPECT_EQ(re.ok() ? std::string() : goRegexpError(re).message(), c.Find("error")->str());
  }
  Result bad = Call(newGrepTool("/", nullptr, [] { return base::Result<int>(base::Error::New("no rg")); }),
                    R"({"pattern":"(unclosed"})");
  EXPECT_EQ(bad.content, "grep error: invalid regex: error parsing regexp: missing closing ): `(?i:(unclosed)`");
}

TEST(BuildGrepArgsTest, Table) {
  GrepParams p;
  p.pattern = "-x";
  EXPECT_EQ(buildGrepArgs(p), (std::vector<std::string>{"--line-number", "--with-filename", "--no-heading",
                                                        "--color=never", "--smart-case", "--", "-x"}));
  p.literal = true;
  p.case_sensitive = true;
  p.include = "*.go";
  p.context_before = 2;
  p.context_after = 9223372036854775807;
  p.limit = 5;
  EXPECT_EQ(buildGrepArgs(p),
            (std::vector<std::string>{"--line-number", "--with-filename", "--no-heading", "--color=never",
                                      "--fixed-strings", "--case-sensitive", "--glob", "*.go", "-B2",
                                      "-A9223372036854775807", "--", "-x"}));
}

TEST(CapGrepResultTest, LimitsLinesAndNotices) {
  std::string out = "f:1:m1\nf-2-c\nf:3:m2\nf:4:m3\nf-5-after\n--\nf:9:m4\nf:10:m5\n";
  Result r = capGrepResult(out, 3);
  EXPECT_EQ(r.content,
            "f:1:m1\nf-2-c\nf:3:m2\nf:4:m3\nf-5-after\n--\n\n[showing first 3 matches; refine the pattern or raise "
            "limit]");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.result_bytes, static_cast<int64_t>(out.size()));
  EXPECT_EQ(capGrepResult("f:1:x", 100).content, "f:1:x");
  EXPECT_FALSE(capGrepResult("f:1:x\n", 100).truncated);

  // A three-byte character at bytes 499-501 is not split.
  std::string line = "f:1:" + std::string(495, 'a') + "\xE2\x82\xAC" + std::string(98, 'b');
  Result cut = capGrepResult(line + "\n", 100);
  EXPECT_EQ(cut.content, "f:1:" + std::string(495, 'a') + "... [truncated]\n[some lines truncated to 500 chars]");

  // Beyond 24 KiB the head is cut, whatever the size of the output.
  std::string many;
  for (int i = 1; i <= 5000; ++i) many += "f:" + std::to_string(i) + ":" + std::string(20, 'x') + "\n";
  Result big = capGrepResult(many, 1000000);
  EXPECT_TRUE(big.content.ends_with(
      "]\n[output truncated at 24.0KB; refine the pattern, search a narrower path, or use jq for structured JSON]"));
  EXPECT_NE(big.content.find("\n\n[truncated: showing "), std::string::npos);

  // Fed in pieces, the same result.
  for (std::string_view text : {std::string_view(many), std::string_view(out), std::string_view(line)}) {
    GrepCapper c(3);
    for (char ch : text) c.Feed(std::string_view(&ch, 1));
    Result whole = capGrepResult(text, 3);
    Result pieces = c.Finish();
    EXPECT_EQ(pieces.content, whole.content);
    EXPECT_EQ(pieces.result_bytes, whole.result_bytes);
  }
}

// One tree for the tool tests: plain, hidden and ignored files, a link out of
// the tree, a FIFO and a binary file.
class GrepToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rg_dir_ = new base::testsupport::TempDir();
    base::Result<base::UniqueFd> p = rg::extract(rg_dir_->path());
    ASSERT_TRUE(p.ok()) << p.error().message();
    rg_ = new base::UniqueFd(std::move(*p));
  }
  static void TearDownTestSuite() {
    delete rg_dir_;
    delete rg_;
  }

  void SetUp() override {
    Write(w_ + "/main.go", "package main\n// Foo marks\nfunc foo() {}\nvar FOO = 1\n");
    Write(w_ + "/src/util.go", "package src\nfunc helper() { foo() }\n-x flag\n");
    Write(w_ + "/src/util.txt", "foo in text\n");
    Write(w_ + "/src/contest.go", "a\nfoo 1\nb\nfoo 2\nc\n");
    Write(w_ + "/.hidden/h.go", "foo hidden\n");
    Write(w_ + "/.dot.go", "foo dotfile\n");
    Write(w_ + "/bin.dat", std::string("foo\0binary", 10));
    ASSERT_EQ(::mkfifo((w_ + "/pipe").c_str(), 0644), 0);
    Write(outside_.path() + "/secret.go", "foo secret\n");
    ASSERT_EQ(::symlink(outside_.path().c_str(), (w_ + "/escape").c_str()), 0);
    ASSERT_EQ(::symlink((outside_.path() + "/secret.go").c_str(), (w_ + "/secret_link.go").c_str()), 0);
  }

  Tool WithRg() { return newGrepTool(w_, nullptr, [] { return base::Result<int>(rg_->get()); }); }
  Tool Builtin() {
    return newGrepTool(w_, nullptr, [] { return base::Result<int>(base::Error::New("no rg")); });
  }

  // rg run directly on the tree with the tool's arguments, capped the same way.
  std::string Direct(const GrepParams& p, const std::string& target) {
    base::RunOptions o;
    o.argv = buildGrepArgs(p);
    o.argv.insert(o.argv.begin(), "rg");
    o.argv.push_back(target);
    o.dir = w_;
    base::RunResult run = base::Run(base::Context::Background(), o);
    return run.out.data.empty() ? "no matches found" : capGrepResult(run.out.data, 100000).content;
  }

  static std::vector<std::string> SortedLines(const std::string& s) {
    std::vector<std::string> v = base::Split(s, "\n");
    std::sort(v.begin(), v.end());
    return v;
  }

  static base::testsupport::TempDir* rg_dir_;
  static base::UniqueFd* rg_;
  base::testsupport::TempDir tmp_, outside_;
  std::string w_ = tmp_.path();
};

base::testsupport::TempDir* GrepToolTest::rg_dir_ = nullptr;
base::UniqueFd* GrepToolTest::rg_ = nullptr;

TEST_F(GrepToolTest, MatchesRipgrepRunDirectly) {
  Tool grep = WithRg();
  struct Case {
    std::string args;
    GrepParams p;
    std::string target;
  } cases[] = {
      {R"({"pattern":"foo","limit":100000})", {.pattern = "foo"}, w_},
      {R"({"pattern":"Foo","limit":100000})", {.pattern = "Foo"}, w_},
      {R"({"pattern":"foo","include":"*.go","context_after":1,"limit":100000})",
       {.pattern = "foo", .include = "*.go", .context_after = 1}, w_},
      {R"({"pattern":"f.o","literal":true,"limit":100000})", {.pattern = "f.o", .literal = true}, w_},
      {R"({"pattern":"-x","path":"src","limit":100000})", {.pattern = "-x"}, w_ + "/src"},
      {R"({"pattern":"foo","path":"@src/contest.go","context_before":9223372036854775807,"limit":100000})",
       {.pattern = "foo", .context_before = 9223372036854775807}, w_ + "/src/contest.go"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Call(grep, c.args);
    EXPECT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(r.metric_labels, (std::map<std::string, std::string>{{"search_backend", "direct"}}));
    EXPECT_EQ(SortedLines(r.content), SortedLines(Direct(c.p, c.target)));
    EXPECT_EQ(r.content.find("secret"), std::string::npos);
    EXPECT_EQ(r.content.find("hidden"), std::string::npos);
  }
}

TEST_F(GrepToolTest, RipgrepOutcomes) {
  Tool grep = WithRg();
  Result none = Call(grep, R"({"pattern":"nothing-matches-this"})");
  EXPECT_EQ(none.content, "no matches found");
  EXPECT_FALSE(none.is_error);
  Result missing = Call(grep, R"({"pattern":"x","path":"missing"})");
  EXPECT_TRUE(missing.content.starts_with("grep error: " + w_ + "/missing: ")) << missing.content;
  EXPECT_TRUE(missing.is_error);
  Result bad = Call(grep, R"({"pattern":"(unclosed"})");
  EXPECT_TRUE(bad.content.starts_with("grep error: regex parse error")) << bad.content;
  EXPECT_EQ(Call(grep, R"({"pattern":"  "})").content, "pattern is required");

  for (Tool t : {WithRg(), Builtin()}) {
    Result esc = Call(t, R"({"pattern":"foo","path":"escape"})");
    EXPECT_EQ(esc.content,
              "error: path escapes working directory; for Go dependencies, use shell with `go env GOMODCACHE` and "
              "inspect the resolved module path");
    EXPECT_EQ(esc.error_kind, "sandbox_escape");
    EXPECT_TRUE(esc.metric_labels.empty());
    EXPECT_EQ(Call(t, R"({"pattern":"foo","path":"../"})").error_kind, "sandbox_escape");
  }
}

TEST_F(GrepToolTest, BuiltinSearch) {
  Tool grep = Builtin();
  struct Case {
    std::string args, want;
  } cases[] = {
      // Smart case: lower-case patterns fold, a capital makes the search exact.
      {R"({"pattern":"foo","include":"*.go"})",
       "main.go:2:// Foo marks\nmain.go:3:func foo() {}\nmain.go:4:var FOO = 1\nsrc/contest.go:2:foo 1\n"
       "src/contest.go:4:foo 2\nsrc/util.go:2:func helper() { foo() }"},
      {R"({"pattern":"Foo"})", "main.go:2:// Foo marks"},
      {R"({"pattern":"foo","case_sensitive":true,"path":"main.go"})", "main.go:3:func foo() {}"},
      {R"({"pattern":"FOO","literal":true})", "main.go:4:var FOO = 1"},
      {R"({"pattern":"foo","path":"src/contest.go","context_before":1,"context_after":1})",
       "src/contest.go-1-a\nsrc/contest.go:2:foo 1\nsrc/contest.go-3-b\nsrc/contest.go:4:foo 2\nsrc/contest.go-5-c"},
      {R"({"pattern":"foo","path":"src/contest.go","context_after":2})",
       "src/contest.go:2:foo 1\nsrc/contest.go-3-b\nsrc/contest.go:4:foo 2\nsrc/contest.go-5-c\nsrc/contest.go-6-"},
      {R"({"pattern":"foo","path":".hidden"})", ".hidden/h.go:1:foo hidden"},
      {R"({"pattern":"foo","path":"src/contest.go","context_before":9223372036854775807,"limit":1})",
       "src/contest.go-1-a\nsrc/contest.go:2:foo 1\nsrc/contest.go-3-b\n\n[showing first 1 matches; refine the "
       "pattern or raise limit]"},
      {R"({"pattern":"zzz"})", "no matches found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Call(grep, c.args);
    EXPECT_EQ(r.content, c.want);
    EXPECT_EQ(r.metric_labels.at("search_backend"), "direct");
  }
  EXPECT_EQ(Call(grep, R"({"pattern":"x","path":"missing"})").content,
            "grep error: stat " + w_ + "/missing: no such file or directory");
}

class FakeIndex : public GrepIndex {
 public:
  explicit FakeIndex(std::vector<std::string> files) : files_(std::move(files)) {}
  std::pair<std::vector<std::string>, bool> Candidates(const base::Context&, const std::string&, bool,
                                                       bool) override {
    return {files_, true};
  }
  std::vector<std::string> files_;
};

TEST_F(GrepToolTest, CandidateIndex) {
  auto index = std::make_shared<FakeIndex>(std::vector<std::string>{w_ + "/src/util.go"});
  Tool grep = newGrepTool(w_, index, [] { return base::Result<int>(rg_->get()); });
  Result r = Call(grep, R"({"pattern":"foo"})");
  EXPECT_EQ(r.content, w_ + "/src/util.go:2:func helper() { foo() }");
  EXPECT_EQ(r.metric_labels.at("search_backend"), "codesearch");
  // A candidate run that fails is done again over the whole tree.
  index->files_ = {w_ + "/gone.go"};
  r = Call(grep, R"({"pattern":"helper"})");
  EXPECT_EQ(r.content, w_ + "/src/util.go:2:func helper() { foo() }");
  EXPECT_EQ(r.metric_labels.at("search_backend"), "direct");
}

}  // namespace
}  // namespace vantry::toolkit
