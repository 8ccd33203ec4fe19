#include "internal/gate/gateeval/gateeval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "base/json.h"
#include "base/log.h"
#include "base/repo_file.h"
#include "base/testsupport/temp.h"
#include "internal/scripthost/scripthost.h"

namespace ostrel::gateeval {
namespace {

// Writes a file below dir and returns its path.
std::string Write(const base::testsupport::TempDir& dir, const std::string& rel, const std::string& text) {
  std::string path = dir.path() + "/" + rel;
  EXPECT_FALSE(base::testsupport::WriteFile(path, text));
  return path;
}

using gate::Finding;

std::string Script(const std::string& check) {
  return "package gate\nimport (\"strings\"; \"ostrel-core/internal/gate\")\nvar _ = strings.Join\n" + check;
}

TEST(GateEval, NoScriptGivesNoFindings) {
  base::testsupport::TempDir dir;
  auto r = Evaluate(base::Context::Background(), {.dir = dir.path()});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
}

TEST(GateEval, FindingsFromTheContext) {
  base::testsupport::TempDir dir;
  Write(dir, ".ostrel/gate.go", Script(R"(
func Check(c gate.GateContext) []gate.Finding {
	out := []gate.Finding{{Level: "info", Line: 1 << 40, Message: c.Repo + " " + c.BaseRef + " " + c.Dir}}
	for i, f := range c.ChangedFiles {
		out = append(out, gate.Finding{Level: "error", File: f, Line: i + 1, Message: c.Diff})
	}
	if !gate.Blocking(out) { panic("not blocking") }
	return out
})"));
  gate::GateContext gc{.diff = "+bin \xff\n", .changed_files = {"a.go", "b/c.go"}, .dir = dir.path(),
                       .base_ref = "origin/main", .repo = "o/r"};
  auto r = Evaluate(base::Context::Background(), gc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<Finding> want{{"info", "", std::int64_t{1} << 40, "o/r origin/main " + dir.path()},
                            {"error", "a.go", 1, "+bin \xff\n"},
                            {"error", "b/c.go", 2, "+bin \xff\n"}};
  EXPECT_EQ(*r, want);
}

// A check still running when its context ends may finish within the grace
// and its findings stand; past the grace the helper is killed and the gate
// fails with the context's error.
TEST(GateEval, EndedContextGivesTheCheckItsGrace) {
  scripthost::SetTimeLimits(std::chrono::seconds(2), std::chrono::seconds(30));
  base::testsupport::TempDir dir;
  struct Case {
    std::string wait, err;
  } cases[] = {
      {"time.Sleep(1500 * time.Millisecond)", ""},  // past the deadline, within the grace
      {"select {}", "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    Write(dir, ".ostrel/gate.go",
          "package gate\nimport (\"time\"; \"ostrel-core/internal/gate\")\n"
          "func Check(c gate.GateContext) []gate.Finding {\n" + c.wait +
          "\nreturn []gate.Finding{{Level: \"info\", Message: \"late\"}}\n}\n");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
    auto r = Evaluate(ctx, {.dir = dir.path()});
    cancel();
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, (std::vector<Finding>{{"info", "", 0, "late"}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  scripthost::SetTimeLimits(std::chrono::seconds(5), std::chrono::seconds(30));
}

TEST(GateEval, Failures) {
  struct Case {
    std::string name, check, err;
  } cases[] = {
      {"nil findings", "func Check(c gate.GateContext) []gate.Finding { return nil }", ""},
      {"empty findings", "func Check(c gate.GateContext) []gate.Finding { return []gate.Finding{} }", ""},
      {"wrong signature", "func Check(c gate.GateContext) ([]gate.Finding, error) { return nil, nil }",
       ".ostrel/gate.go: gate.Check is func(gate.GateContext) ([]gate.Finding, error), want "
       "func(gate.GateContext) []gate.Finding"},
      {"no Check", "func Other() {}", ".ostrel/gate.go: does not export gate.Check: "},
      {"does not compile", "func Check(c gate.GateContext) []gate.Finding { return 1 }", ".ostrel/gate.go: evaluate: "},
      {"panic in Check", "func Check(c gate.GateContext) []gate.Finding { panic(\"boom\") }",
       "yaegi: .ostrel/gate.go panicked: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testsupport::TempDir dir;
    Write(dir, ".ostrel/gate.go", Script(c.check));
    auto r = Evaluate(base::Context::Background(), {.dir = dir.path()});
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.err));
    }
  }
}

// Reads what was written to one of this process's own descriptors while it
// was redirected to a file.
class Redirect {
 public:
  Redirect(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~Redirect() { Restore(); }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int saved_;
};

// A script cannot write into the worker's log: what it prints, forged log
// records included, is the value of one attribute of one record.
TEST(GateEval, PrintedOutputIsOneLoggedValue) {
  base::testsupport::TempDir dir;
  const std::string forged = R"({"time":"2026-01-01T00:00:00Z","level":"INFO","msg":"stage complete","task":1})";
  Write(dir, ".ostrel/gate.go", R"(package gate
import ("fmt"; "os"; "ostrel-core/internal/gate")
func Check(c gate.GateContext) []gate.Finding {
	fmt.Println(`)" + forged + R"(`)
	fmt.Fprintln(os.Stderr, `)" + forged + R"(`)
	return nil
})");
  std::vector<std::string> lines;
  base::Logger log = base::Logger::JSON({.sink = [&](std::string_view l) { lines.emplace_back(l); }});
  Redirect out(1, dir.path() + "/stdout"), err(2, dir.path() + "/stderr");
  auto r = Evaluate(base::Context::Background(), {.dir = dir.path()}, log);
  out.Restore();
  err.Restore();
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (const char* name : {"/stdout", "/stderr"}) {
    std::ifstream in(dir.path() + name);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(raw, "") << name;
  }
  ASSERT_EQ(lines.size(), 1u);
  auto doc = base::json::Parse(lines[0]);
  ASSERT_TRUE(doc.ok()) << lines[0];
  std::map<std::string, std::string> fields;
  for (const auto& m : doc->root().members()) fields[m.key] = m.value.is_string() ? m.value.str() : "";
  EXPECT_EQ(fields["msg"], "script output");
  EXPECT_EQ(fields["script"], ".ostrel/gate.go");
  EXPECT_EQ(fields["output"], forged + "\n" + forged + "\n");
}

// A run's spare helper serves the run's first gate when it withholds every
// variable the gate's context withholds; a spare that would carry one, a
// spare that failed to start, and the run's later gates leave the gate a
// helper of its own, started in the gate's environment.
TEST(GateEval, SpareServesOnlyTheFirstGateOfItsEnvironment) {
  ::setenv("GATE_SPARE_A", "a", 1);
  ::setenv("GATE_SPARE_B", "b", 1);
  base::testsupport::TempDir dir;
  Write(dir, ".ostrel/gate.go", R"(package gate
import ("os"; "strings"; "ostrel-core/internal/gate")
func Check(c gate.GateContext) []gate.Finding {
	env, _ := os.ReadFile("/proc/self/environ")
	seen := map[string]string{}
	for _, kv := range strings.Split(string(env), "\x00") {
		if i := strings.Index(kv, "="); i > 0 { seen[kv[:i]] = kv[i+1:] }
	}
	return []gate.Finding{{Message: "A=" + seen["GATE_SPARE_A"] + " B=" + seen["GATE_SPARE_B"]}}
})");
  const base::Context bg = base::Context::Background();
  const base::Context gate_ctx = base::WithWithheldEnv(bg, {"GATE_SPARE_A"});
  const base::Context both = base::WithWithheldEnv(bg, {"GATE_SPARE_B", "GATE_SPARE_A"});
  auto [ended, cancel] = base::WithCancel(both);
  cancel();
  struct Case {
    std::string name;
    base::Context spare_ctx;
    std::vector<std::string> seen;  // by each gate of the run in turn
  } cases[] = {
      {"spare withholds more", both, {"A= B=", "A= B=b"}},
      {"spare withholds less", bg, {"A= B=b"}},
      {"spare failed to start", ended, {"A= B=b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spare spare(c.spare_ctx);
    for (const std::string& want : c.seen) {
      auto r = Evaluate(gate_ctx, {.dir = dir.path()});
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, (std::vector<Finding>{{"", "", 0, want}}));
    }
  }
  ::unsetenv("GATE_SPARE_A");
  ::unsetenv("GATE_SPARE_B");
}

TEST(GateEval, UnreadableScript) {
  base::testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/.ostrel/gate.go");
  auto r = Evaluate(base::Context::Background(), {.dir = dir.path() + "/"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read .ostrel/gate.go: read " + dir.path() + "/.ostrel/gate.go: is a directory");
  EXPECT_TRUE(base::Is(r.error(), base::ErrUnreadableRepoFile));
}

// A repository may point its gate script anywhere: the worker neither follows
// it out of the worktree nor reads without end, and nothing of a file outside
// shows in the error.
TEST(GateEval, ScriptBehindALinkIsNotRead) {
  base::testsupport::TempDir outside;
  const std::string secret = Write(outside, "secret.go", "SECRET_TOKEN_hunter2 := 1\n");
  Write(outside, "real/gate.go", Script("func Check(c gate.GateContext) []gate.Finding { return nil }"));
  struct Case {
    std::string name, link, target;
  } cases[] = {
      {"endless device", ".ostrel/gate.go", "/dev/zero"},
      {"file outside", ".ostrel/gate.go", secret},
      {"directory outside", ".ostrel", outside.path() + "/real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testsupport::TempDir dir;
    std::filesystem::create_directories(std::filesystem::path(dir.path() + "/" + c.link).parent_path());
    std::filesystem::create_symlink(c.target, dir.path() + "/" + c.link);
    auto r = Evaluate(base::Context::Background(), {.dir = dir.path()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "read .ostrel/gate.go: open " + dir.path() + "/.ostrel/gate.go: symbolic link not followed");
    EXPECT_TRUE(base::Is(r.error(), base::ErrUnreadableRepoFile));
  }
}

TEST(GateEval, OversizedScriptIsNotRead) {
  base::testsupport::TempDir dir;
  Write(dir, ".ostrel/gate.go", Script("func Check(c gate.GateContext) []gate.Finding { return nil }"));
  std::filesystem::resize_file(dir.path() + "/.ostrel/gate.go", base::kMaxRepoScriptBytes + 1);
  auto r = Evaluate(base::Context::Background(), {.dir = dir.path()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read .ostrel/gate.go: read " + dir.path() +
                                     "/.ostrel/gate.go: file exceeds the limit of 4194304 bytes");
}

}  // namespace
}  // namespace ostrel::gateeval
