#include "internal/worktree/worktree.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testsupport/git_repo.h"
#include "base/testsupport/temp.h"
#include "base/text.h"
#include "internal/worktree/worktree_internal.h"

namespace ostrel::worktree {
namespace {

using base::testsupport::GitRepo;
using base::testsupport::RunGit;
using base::testsupport::TempDir;
using base::testsupport::WriteFile;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs git in dir; a failure fails the test and gives "".
std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  base::Result<std::string> r = RunGit(dir, args);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? Trim(*r) : std::string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Base64Decode(std::string_view in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : in) {
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) break;
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// A smart-HTTP git server on 127.0.0.1: git http-backend behind a loopback
// HTTP server, serving the repositories under `root`. With credentials set,
// every request without matching basic authentication is answered 401. Each
// "user:password" the clients presented is recorded.
class GitHttpServer {
 public:
  GitHttpServer(std::string root, std::string user = "", std::string password = "")
      : root_(std::move(root)), user_(std::move(user)), password_(std::move(password)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~GitHttpServer() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<std::string> presented() const {
    std::lock_guard lock(mu_);
    return presented_;
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    std::string who = auth.rfind("Basic ", 0) == 0 ? Base64Decode(auth.substr(6)) : "";
    if (!who.empty()) {
      std::lock_guard lock(mu_);
      presented_.push_back(who);
    }
    if (!user_.empty() && who != user_ + ":" + password_) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
      return;
    }
    TempDir tmp;
    std::string body_path = tmp.path() + "/body";
    ASSERT_FALSE(WriteFile(body_path, req.body));
    std::string query;
    if (size_t q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
    base::RunOptions o = base::BashCommand("exec git http-backend < \"$BODY\"");
    o.env = base::EnvWith({{"BODY", body_path},
                           {"GIT_PROJECT_ROOT", root_},
                           {"GIT_HTTP_EXPORT_ALL", "1"},
                           {"GIT_CONFIG_GLOBAL", "/dev/null"},
                           {"GIT_CONFIG_NOSYSTEM", "1"},
                           {"REQUEST_METHOD", req.method},
                           {"PATH_INFO", req.path},
                           {"QUERY_STRING", query},
                           {"CONTENT_TYPE", req.get_header_value("Content-Type")},
                           {"CONTENT_LENGTH", std::to_string(req.body.size())},
                           {"HTTP_CONTENT_ENCODING", req.get_header_value("Content-Encoding")},
                           {"REMOTE_USER", who.empty() ? "anonymous" : who.substr(0, who.find(':'))},
                           {"REMOTE_ADDR", "127.0.0.1"}});
    base::RunResult r = base::Run(base::Context::Background(), o);
    const std::string& out = r.out.data;
    size_t split = out.find("\r\n\r\n");
    size_t gap = 4;
    if (split == std::string::npos) {
      split = out.find("\n\n");
      gap = 2;
    }
    if (split == std::string::npos) {
      res.status = 500;
      return;
    }
    std::string content_type = "text/plain";
    res.status = 200;
    std::istringstream headers(out.substr(0, split));
    for (std::string line; std::getline(headers, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value(base::TrimSpace(std::string_view(line).substr(colon + 1)));
      if (base::EqualFold(name, "Status")) {
        res.status = std::stoi(value);
      } else if (base::EqualFold(name, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    res.set_content(out.substr(split + gap), content_type);
  }

  std::string root_, user_, password_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> presented_;
};

// The remote "acme/tool" on a site directory (its bare repository is the
// fixture's, linked in), seeded with a few files on "main", and an empty work
// directory for the manager.
class WorktreeTest : public testing::Test {
 protected:
  void SetUp() override {
    base::Result<GitRepo> r = GitRepo::Create();
    ASSERT_TRUE(r.ok()) << r.error().message();
    origin_.emplace(std::move(*r));
    ASSERT_EQ(::mkdir((site_.path() + "/acme").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(origin_->bare_dir().c_str(), (site_.path() + "/acme/tool.git").c_str()), 0);
    ASSERT_TRUE(origin_->Commit("seed", {{"README.md", "hello\n"}, {"src/main.c", "int main() {}\n"}}).ok());
    ASSERT_FALSE(origin_->Push());
    m_ = Manager{.work_dir = work_.path(), .base_url = "file://" + site_.path()};
  }

  GitRepo& origin() { return *origin_; }
  std::string OriginHead() { return Git(origin().bare_dir(), {"rev-parse", "main"}); }

  // Commits one more file in dir with the git command line; gives the commit.
  std::string CommitLocally(const std::string& dir) {
    EXPECT_FALSE(WriteFile(dir + "/local.txt", "local work\n"));
    Git(dir, {"add", "-A"});
    Git(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "local"});
    return Git(dir, {"rev-parse", "HEAD"});
  }

  base::Result<Prepared> Prepare(const Manager& m, int64_t issue = 7, std::string_view base = "main") {
    return m.Prepare(base::Context::Background(), "acme", "tool", base, issue, "Fix: crash on start", "", "bug");
  }

  TempDir site_;
  TempDir work_;
  std::optional<GitRepo> origin_;
  Manager m_;
};

// ---------------------------------------------------------------------------
// Names.

TEST(Names, Branches) {
  struct Case {
    int64_t issue;
    std::string title, labels, want;
  } cases[] = {
      {12, "Fix: Crash on start", "bug", "fix/12-crash-on-start"},
      {12, "Fix: Crash on start", "Enhancement, bug", "feat/12-fix-crash-on-start"},
      {5, "?!.,;", "", "feat/5"},
      {3, "DOCS:   Update the guide  ", " wontfix ,Docs", "docs/3-update-the-guide"},
      {4, "chore:", "CHORE", "chore/4"},
      {8, "Refactor the parser", "refactor", "refactor/8-refactor-the-parser"},
      {9, "tests: add cases", "test", "test/9-tests-add-cases"},
      {10, "Test: add cases", "test", "test/10-add-cases"},
      {11, "Feature request", "feature", "feat/11-feature-request"},
      {13, "\xE2\x84\xAA" "ernel panic", "", "feat/13-kernel-panic"},  // KELVIN SIGN lowers to "k"
      {14, "Caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9", "bugs", "feat/14-caf-rsum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.labels);
    EXPECT_EQ(OstrelBranch(c.issue, c.title, "body: ignored", c.labels), c.want);
  }
}

TEST(Names, Slugs) {
  EXPECT_EQ(BranchSlug("Add  --verbose_flag!"), "add-verbose-flag");
  EXPECT_EQ(BranchSlug(std::string(100, 'a')), std::string(60, 'a'));
  EXPECT_EQ(BranchSlug("--a---b--"), "a-b");
  EXPECT_EQ(BranchSlug("tab\there\nnew"), "tabherenew");
  EXPECT_EQ(BranchSlug(""), "");
  // The cut comes at 60 bytes of slug, before trimming.
  EXPECT_EQ(BranchSlug(std::string(59, 'b') + "  tail"), std::string(59, 'b'));
}

TEST(Names, DirectoriesAndURLs) {
  Manager m{.work_dir = "/w"};
  EXPECT_EQ(m.Dir("acme", "tool", 7), "/w/acme-tool/issue-7");
  EXPECT_EQ(CloneURL(m, "acme", "tool"), "https://github.com/acme/tool.git");
  m.base_url = "https://git.example.com/scm";
  EXPECT_EQ(CloneURL(m, "acme", "tool"), "https://git.example.com/scm/acme/tool.git");
}

TEST(Names, PlainNames) {
  for (std::string_view ok : {"acme", "Tool_2", "my.repo", "a-b", "...", ".github"}) {
    EXPECT_FALSE(CheckName(ok)) << ok;
  }
  for (std::string_view bad : {"", ".", "..", "../../srv", "a/b", "a b", "a\\b", "caf\xC3\xA9", "a\nb"}) {
    base::Error err = CheckName(bad);
    EXPECT_TRUE(base::Is(err, ErrInvalidName)) << bad;
  }
}

// ---------------------------------------------------------------------------
// Credentials and redaction.

TEST(Credentials, OnlyToTheSiteOverHttpsOrLoopback) {
  struct Case {
    std::string url, site;
    bool want;
  } cases[] = {
      {"https://github.com/acme/tool.git", "https://github.com", true},
      {"https://GitHub.com:443/acme/tool.git", "https://github.com", true},
      {"http://github.com/acme/tool.git", "https://github.com", false},
      {"https://evil.example/acme/tool.git", "https://github.com", false},
      {"https://github.com.evil.example/x.git", "https://github.com", false},
      {"https://github.com:8443/x.git", "https://github.com", false},
      {"https://user@evil.example/x.git", "https://github.com", false},
      {"http://127.0.0.1:8080/acme/tool.git", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8081/acme/tool.git", "http://127.0.0.1:8080", false},
      {"http://localhost:8080/x.git", "http://127.0.0.1:8080", false},
      {"http://[::1]:9/x.git", "http://[::1]:9", true},
      {"http://git.internal/x.git", "http://git.internal", false},
      {"ssh://github.com/acme/tool.git", "https://github.com", false},
      {"file:///srv/acme/tool.git", "file:///srv", false},
      {"not a url", "https://github.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " for " + c.site);
    EXPECT_EQ(MayCarryCredentials(c.url, c.site), c.want);
  }
}

TEST(Credentials, RedactMasksTokensAndURLPasswords) {
  EXPECT_EQ(Redact("failed for https://bot:t0k3n@host/x.git: 401", ""), "failed for https://bot:xxxxx@host/x.git: 401");
  EXPECT_EQ(Redact("'https://t0k3n@host/x' refused", ""), "'https://xxxxx@host/x' refused");
  EXPECT_EQ(Redact("token t0k3n and again t0k3n.", "t0k3n"), "token xxxxx and again xxxxx.");
  EXPECT_EQ(Redact("no url at https://host/a@b here", ""), "no url at https://host/a@b here");
  EXPECT_EQ(Redact("plain text", "tok"), "plain text");
}

// ---------------------------------------------------------------------------
// Prepare, refresh and cleanup.

TEST_F(WorktreeTest, PrepareClonesOntoTheTaskBranch) {
  Manager m = m_;
  m.bot_user = "ostrel-bot";
  m.bot_email = "bot@example.com";
  base::Result<Prepared> p = Prepare(m);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->dir, work_.path() + "/acme-tool/issue-7");
  EXPECT_EQ(p->branch, "fix/7-crash-on-start");
  EXPECT_EQ(Git(p->dir, {"symbolic-ref", "HEAD"}), "refs/heads/fix/7-crash-on-start");
  EXPECT_EQ(Git(p->dir, {"rev-parse", "HEAD"}), OriginHead());
  EXPECT_EQ(Git(p->dir, {"rev-parse", "origin/main"}), OriginHead());
  EXPECT_EQ(Git(p->dir, {"status", "--porcelain"}), "");
  EXPECT_EQ(ReadFile(p->dir + "/README.md"), "hello\n");
  EXPECT_TRUE(Exists(p->dir + "/.git/ostrel-prepared"));
  EXPECT_EQ(Git(p->dir, {"config", "--local", "user.name"}), "ostrel-bot");
  EXPECT_EQ(Git(p->dir, {"config", "--local", "user.email"}), "bot@example.com");
  EXPECT_EQ(Git(p->dir, {"config", "--local", "commit.gpgsign"}), "false");
}

TEST_F(WorktreeTest, PrepareStartsOverOnAPartlyMadeCopy) {
  std::string dir = m_.Dir("acme", "tool", 7);
  ASSERT_FALSE(WriteFile(dir + "/leftover.txt", "from a failed attempt"));
  base::Result<Prepared> p = Prepare(m_);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_FALSE(Exists(dir + "/leftover.txt"));
  EXPECT_EQ(Git(dir, {"rev-parse", "HEAD"}), OriginHead());
}

TEST_F(WorktreeTest, PrepareRefreshesAPreparedCopy) {
  base::Result<Prepared> p = Prepare(m_);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Work on the task branch, while the base moves on.
  CommitLocally(p->dir);
  ASSERT_TRUE(origin().Commit("upstream", {{"README.md", "hello again\n"}}).ok());
  ASSERT_FALSE(origin().Push());

  base::Result<Prepared> again = Prepare(m_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->dir, p->dir);
  EXPECT_EQ(Git(p->dir, {"symbolic-ref", "HEAD"}), "refs/heads/fix/7-crash-on-start");
  EXPECT_EQ(Git(p->dir, {"rev-parse", "HEAD"}), OriginHead());
  EXPECT_EQ(ReadFile(p->dir + "/README.md"), "hello again\n");
  EXPECT_FALSE(Exists(p->dir + "/local.txt"));
}

// Links that a task left where the copy tracks files and directories are
// never written or removed through when the copy is reset.
TEST_F(WorktreeTest, RefreshTouchesNothingThroughLinks) {
  base::Result<Prepared> p = Prepare(m_);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_FALSE(WriteFile(p->dir + "/old/x.txt", "task work\n"));
  ASSERT_TRUE(m_.CommitAll(base::Context::Background(), p->dir, "task").ok());
  TempDir outside;
  ASSERT_FALSE(WriteFile(outside.path() + "/victim", "victim\n"));
  ASSERT_FALSE(WriteFile(outside.path() + "/x.txt", "keep\n"));
  std::filesystem::remove_all(p->dir + "/src");
  std::filesystem::remove_all(p->dir + "/old");
  ASSERT_EQ(::unlink((p->dir + "/README.md").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (p->dir + "/src").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (p->dir + "/old").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() + "/victim").c_str(), (p->dir + "/README.md").c_str()), 0);
  ASSERT_TRUE(origin().Commit("upstream", {{"README.md", "hello again\n"}, {"src/main.c", "int main() { return 1; }\n"}}).ok());
  ASSERT_FALSE(origin().Push());

  base::Result<Prepared> again = Prepare(m_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(ReadFile(outside.path() + "/victim"), "victim\n");
  EXPECT_EQ(ReadFile(outside.path() + "/x.txt"), "keep\n");
  EXPECT_FALSE(Exists(outside.path() + "/main.c"));
  EXPECT_EQ(ReadFile(p->dir + "/README.md"), "hello again\n");
  EXPECT_EQ(ReadFile(p->dir + "/src/main.c"), "int main() { return 1; }\n");
  EXPECT_EQ(Git(p->dir, {"status", "--porcelain"}), "");
}

// A copy whose ".git" a task replaced by a link (here to another issue's
// repository) is not refreshed through it but made afresh.
TEST_F(WorktreeTest, ACopyWhoseGitIsALinkIsMadeAfresh) {
  base::Result<Prepared> other = Prepare(m_, 7);
  ASSERT_TRUE(other.ok()) << other.error().message();
  std::string other_head = CommitLocally(other->dir);
  base::Result<Prepared> p = Prepare(m_, 8);
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::filesystem::remove_all(p->dir + "/.git");
  ASSERT_EQ(::symlink((other->dir + "/.git").c_str(), (p->dir + "/.git").c_str()), 0);

  base::Result<Prepared> again = Prepare(m_, 8);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(Git(other->dir, {"rev-parse", "HEAD"}), other_head);
  EXPECT_EQ(Git(other->dir, {"symbolic-ref", "HEAD"}), "refs/heads/" + other->branch);
  struct stat st {};
  ASSERT_EQ(::lstat((p->dir + "/.git").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(Git(p->dir, {"symbolic-ref", "HEAD"}), "refs/heads/" + p->branch);
}

// "acme-x/tool" and "acme/x-tool" share a directory name; the copy of one is
// never refreshed (and later pushed) as the other's.
TEST_F(WorktreeTest, ACopyOfAnotherRepositoryIsNotTakenForThisOne) {
  base::Result<GitRepo> other = GitRepo::Create();
  ASSERT_TRUE(other.ok()) << other.error().message();
  ASSERT_TRUE(other->Commit("other", {{"OTHER.md", "other\n"}}).ok());
  ASSERT_FALSE(other->Push());
  ASSERT_EQ(::mkdir((site_.path() + "/acme-x").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(origin().bare_dir().c_str(), (site_.path() + "/acme-x/tool.git").c_str()), 0);
  ASSERT_EQ(::symlink(other->bare_dir().c_str(), (site_.path() + "/acme/x-tool.git").c_str()), 0);
  base::Result<Prepared> first = m_.Prepare(base::Context::Background(), "acme-x", "tool", "main", 7, "t", "", "");
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::string head = CommitLocally(first->dir);

  base::Result<Prepared> second = m_.Prepare(base::Context::Background(), "acme", "x-tool", "main", 7, "t", "", "");
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), StartsWith("open prepared worktree: "));
  EXPECT_EQ(Git(first->dir, {"rev-parse", "HEAD"}), head);
  EXPECT_FALSE(Exists(first->dir + "/OTHER.md"));
}

TEST_F(WorktreeTest, RefreshWithoutTheBaseLeavesTheBranch) {
  base::Result<Prepared> p = Prepare(m_);
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::string head = CommitLocally(p->dir);

  // Switching to a branch that does not exist yet makes it at the current commit.
  EXPECT_FALSE(Refresh(m_, base::Context::Background(), p->dir, "acme", "tool", "gone", "feat/7-other"));
  EXPECT_EQ(Git(p->dir, {"symbolic-ref", "HEAD"}), "refs/heads/feat/7-other");
  EXPECT_EQ(Git(p->dir, {"rev-parse", "HEAD"}), head);
  EXPECT_TRUE(Exists(p->dir + "/local.txt"));
}

TEST_F(WorktreeTest, PrepareReportsCloneFailures) {
  base::Result<Prepared> p =
      m_.Prepare(base::Context::Background(), "acme", "missing", "main", 1, "t", "", "");
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().message(), StartsWith("clone acme/missing: "));

  p = Prepare(m_, 2, "no-such-branch");
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().message(), StartsWith("clone acme/tool: "));
  // No marker: the next attempt starts over.
  EXPECT_FALSE(Exists(m_.Dir("acme", "tool", 2) + "/.git/ostrel-prepared"));
  EXPECT_TRUE(Prepare(m_, 2).ok());
}

TEST_F(WorktreeTest, CleanupRemovesTheCopy) {
  base::Result<Prepared> p = Prepare(m_);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_FALSE(m_.Cleanup("acme", "tool", 7));
  EXPECT_FALSE(Exists(p->dir));
  EXPECT_TRUE(Exists(work_.path() + "/acme-tool"));
  EXPECT_FALSE(m_.Cleanup("acme", "tool", 7));  // nothing left: still success
}

TEST_F(WorktreeTest, NamesThatWouldLeaveTheWorkDirAreRefused) {
  // What a traversing owner would reach: <work_dir>/../../srv-tool/issue-7.
  TempDir outside;
  Manager m = m_;
  m.work_dir = outside.path() + "/a/b";
  ASSERT_FALSE(WriteFile(outside.path() + "/srv-tool/issue-7/keep.txt", "keep"));
  ASSERT_EQ(m.Dir("../../srv", "tool", 7), outside.path() + "/srv-tool/issue-7");

  for (std::string_view owner : {"../../srv", "..", "a/b", ""}) {
    SCOPED_TRACE(owner);
    base::Result<Prepared> p = m.Prepare(base::Context::Background(), owner, "tool", "main", 7, "t", "", "");
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(base::Is(p.error(), ErrInvalidName)) << p.error().message();
    EXPECT_TRUE(base::Is(m.Cleanup(owner, "tool", 7), ErrInvalidName));
    EXPECT_TRUE(base::Is(m.Cleanup("acme", owner, 7), ErrInvalidName));
  }
  EXPECT_EQ(ReadFile(outside.path() + "/srv-tool/issue-7/keep.txt"), "keep");
}

TEST_F(WorktreeTest, ALinkedDirectoryOutsideTheWorkDirIsNotTouched) {
  TempDir outside;
  ASSERT_FALSE(WriteFile(outside.path() + "/issue-7/keep.txt", "keep"));
  ASSERT_EQ(::symlink(outside.path().c_str(), (work_.path() + "/acme-tool").c_str()), 0);

  base::Result<Prepared> p = Prepare(m_);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::Is(p.error(), ErrOutsideWorkDir)) << p.error().message();
  EXPECT_TRUE(base::Is(m_.Cleanup("acme", "tool", 7), ErrOutsideWorkDir));
  EXPECT_EQ(ReadFile(outside.path() + "/issue-7/keep.txt"), "keep");
}

TEST(WorkDir, Containment) {
  EXPECT_FALSE(CheckUnderWorkDir("/w", "/w/acme-tool/issue-7"));
  EXPECT_FALSE(CheckUnderWorkDir("", "acme-tool/issue-7"));
  EXPECT_TRUE(base::Is(CheckUnderWorkDir("/w", "/w"), ErrOutsideWorkDir));
  EXPECT_TRUE(base::Is(CheckUnderWorkDir("/w", "/srv/issue-7"), ErrOutsideWorkDir));
  EXPECT_TRUE(base::Is(CheckUnderWorkDir("/w", "/wx/issue-7"), ErrOutsideWorkDir));
  EXPECT_TRUE(base::Is(CheckUnderWorkDir("/w/a", "/w/a/../b"), ErrOutsideWorkDir));
}

// ---------------------------------------------------------------------------
// Commit.

TEST_F(WorktreeTest, CommitAllStagesEverythingWithAnEmptyAuthor) {
  // The worker's case: a copy made by someone else, a manager with no identity.
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  Manager worker{.work_dir = dir};
  const base::Context& ctx = base::Context::Background();
  std::string before = Git(dir, {"rev-parse", "HEAD"});

  base::Result<bool> clean = worker.CommitAll(ctx, dir, "nothing");
  ASSERT_TRUE(clean.ok()) << clean.error().message();
  EXPECT_FALSE(*clean);
  EXPECT_EQ(Git(dir, {"rev-parse", "HEAD"}), before);

  ASSERT_FALSE(WriteFile(dir + "/new/file.txt", "new\n"));
  ASSERT_FALSE(WriteFile(dir + "/README.md", "changed\n"));
  ASSERT_EQ(::unlink((dir + "/src/main.c").c_str()), 0);
  base::Result<bool> committed = worker.CommitAll(ctx, dir, "task: change files");
  ASSERT_TRUE(committed.ok()) << committed.error().message();
  EXPECT_TRUE(*committed);

  EXPECT_EQ(Git(dir, {"rev-parse", "HEAD~1"}), before);
  EXPECT_EQ(Git(dir, {"log", "-1", "--format=%an|%ae|%cn|%ce|%B"}), "||||task: change files");
  EXPECT_THAT(Git(dir, {"cat-file", "commit", "HEAD"}), HasSubstr("\nauthor  <> "));
  EXPECT_EQ(Git(dir, {"show", "--name-status", "--format=", "HEAD"}), "M\tREADME.md\nA\tnew/file.txt\nD\tsrc/main.c");
  EXPECT_EQ(Git(dir, {"status", "--porcelain"}), "");
  Git(dir, {"fsck", "--strict"});

  base::Result<bool> again = worker.CommitAll(ctx, dir, "again");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(Git(dir, {"rev-list", "--count", "HEAD"}), "2");
}

TEST_F(WorktreeTest, CommitAllKeepsIgnoredFilesOutAndTheHostConfigAway) {
  // A global configuration that would hide every .txt file from "add -A".
  TempDir home;
  ASSERT_FALSE(WriteFile(home.path() + "/.gitconfig", "[core]\n\texcludesFile = " + home.path() + "/ignore\n"));
  ASSERT_FALSE(WriteFile(home.path() + "/ignore", "*.txt\n"));
  ASSERT_FALSE(WriteFile(home.path() + "/.config/git/config", "[core]\n\texcludesFile = " + home.path() + "/ignore\n"));
  std::string old_home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  std::string old_xdg = getenv("XDG_CONFIG_HOME") != nullptr ? getenv("XDG_CONFIG_HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() + "/.config").c_str(), 1);

  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  ASSERT_FALSE(WriteFile(dir + "/.gitignore", "build/\n"));
  ASSERT_FALSE(WriteFile(dir + "/notes.txt", "kept\n"));
  ASSERT_FALSE(WriteFile(dir + "/build/out.o", "ignored"));
  base::Result<bool> committed = Manager{}.CommitAll(base::Context::Background(), dir, "m");

  setenv("HOME", old_home.c_str(), 1);
  if (old_xdg.empty()) {
    unsetenv("XDG_CONFIG_HOME");
  } else {
    setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
  }
  ASSERT_TRUE(committed.ok()) << committed.error().message();
  EXPECT_EQ(Git(dir, {"show", "--name-only", "--format=", "HEAD"}), ".gitignore\nnotes.txt");
}

TEST_F(WorktreeTest, ACopyOwnedByAnotherUserIsOpened) {
  // The worker's mount belongs to the worktree service's user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  ASSERT_FALSE(WriteFile(dir + "/new.txt", "new\n"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
  base::Result<bool> committed = Manager{}.CommitAll(base::Context::Background(), dir, "m");
  ASSERT_TRUE(committed.ok()) << committed.error().message();
  EXPECT_TRUE(*committed);
  base::Result<std::vector<std::string>> files = Manager{}.ChangedFiles(base::Context::Background(), dir, "main");
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(*files, std::vector<std::string>{"new.txt"});
}

TEST_F(WorktreeTest, CommitAllOnAnUnbornBranch) {
  TempDir dir;
  Git(dir.path(), {"init", "-q", "-b", "main"});
  Manager m;
  base::Result<bool> empty = m.CommitAll(base::Context::Background(), dir.path(), "first");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_FALSE(*empty);
  ASSERT_FALSE(WriteFile(dir.path() + "/a.txt", "a\n"));
  base::Result<bool> first = m.CommitAll(base::Context::Background(), dir.path(), "first");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(Git(dir.path(), {"log", "--format=%s"}), "first");
}

// Entries outside a sparse checkout (skip-worktree) stay as committed, as
// git's "add -A" leaves them, although their files are absent.
TEST_F(WorktreeTest, CommitAllKeepsEntriesOutsideASparseCheckout) {
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  Git(dir, {"update-index", "--skip-worktree", "src/main.c"});
  ASSERT_EQ(::unlink((dir + "/src/main.c").c_str()), 0);
  ASSERT_FALSE(WriteFile(dir + "/x.txt", "x\n"));
  base::Result<bool> committed = Manager{}.CommitAll(base::Context::Background(), dir, "m");
  ASSERT_TRUE(committed.ok()) << committed.error().message();
  EXPECT_TRUE(*committed);
  EXPECT_EQ(Git(dir, {"show", "--name-status", "--format=", "HEAD"}), "A\tx.txt");
}

// A repository that a task's tools cloned or made inside the worktree is
// committed as git's "add -A" does: as a link to its checked-out commit, its
// files left out; one with no commit yet fails the staging as it does in git.
TEST_F(WorktreeTest, CommitAllLinksAnEmbeddedRepository) {
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  Manager worker{.work_dir = dir};
  ASSERT_FALSE(WriteFile(dir + "/vendor/lib/a.txt", "a\n"));
  Git(dir + "/vendor/lib", {"init", "-q"});
  Git(dir + "/vendor/lib", {"add", "-A"});
  Git(dir + "/vendor/lib", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "lib"});
  const std::string lib_head = Git(dir + "/vendor/lib", {"rev-parse", "HEAD"});
  ASSERT_FALSE(WriteFile(dir + "/x.txt", "x\n"));

  base::Result<bool> committed = worker.CommitAll(base::Context::Background(), dir, "m");
  ASSERT_TRUE(committed.ok()) << committed.error().message();
  EXPECT_TRUE(*committed);
  EXPECT_EQ(Git(dir, {"ls-tree", "HEAD", "vendor/lib", "x.txt"}),
            "160000 commit " + lib_head + "\tvendor/lib\n100644 blob " + Git(dir, {"hash-object", "x.txt"}) +
                "\tx.txt");

  ASSERT_FALSE(WriteFile(dir + "/fresh/b.txt", "b\n"));
  Git(dir + "/fresh", {"init", "-q"});
  base::Result<bool> unborn = worker.CommitAll(base::Context::Background(), dir, "m2");
  ASSERT_FALSE(unborn.ok());
  EXPECT_EQ(unborn.error().message(), "stage changes: 'fresh/' does not have a commit checked out");
}

// A directory whose ".git" is no repository (an empty directory, a file that
// names none) is an ordinary directory to git: its files are added, its
// ".git" and what is ignored left out, a repository below it linked.
TEST_F(WorktreeTest, CommitAllAddsADirectoryWhoseGitIsNoRepository) {
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  ASSERT_FALSE(WriteFile(dir + "/.gitignore", "*.o\nout/\n"));
  ASSERT_FALSE(WriteFile(dir + "/empty/a.txt", "a\n"));
  ASSERT_FALSE(WriteFile(dir + "/empty/out/f.txt", "ignored"));
  ASSERT_FALSE(WriteFile(dir + "/empty/deep/b.o", "ignored"));
  ASSERT_FALSE(WriteFile(dir + "/empty/deep/c.txt", "c\n"));
  std::filesystem::create_directories(dir + "/empty/.git/objects");
  ASSERT_FALSE(WriteFile(dir + "/junk/.git", "not a link to a repository\n"));
  ASSERT_FALSE(WriteFile(dir + "/junk/d.txt", "d\n"));
  ASSERT_FALSE(WriteFile(dir + "/junk/lib/e.txt", "e\n"));
  Git(dir + "/junk/lib", {"init", "-q"});
  Git(dir + "/junk/lib", {"add", "-A"});
  Git(dir + "/junk/lib", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "lib"});

  base::Result<bool> committed = Manager{}.CommitAll(base::Context::Background(), dir, "m");
  ASSERT_TRUE(committed.ok()) << committed.error().message();
  EXPECT_TRUE(*committed);
  EXPECT_EQ(Git(dir, {"show", "--name-status", "--format=", "HEAD"}),
            "A\t.gitignore\nA\tempty/a.txt\nA\tempty/deep/c.txt\nA\tjunk/d.txt\nA\tjunk/lib");
  EXPECT_EQ(Git(dir, {"ls-tree", "--format=%(objectmode)", "HEAD", "junk/lib"}), "160000");
}

TEST_F(WorktreeTest, CommitAllErrors) {
  TempDir plain;
  base::Result<bool> r = Manager{}.CommitAll(base::Context::Background(), plain.path(), "m");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("open worktree: "));
  r = Manager{}.CommitAll(base::Context::Background(), origin().bare_dir(), "m");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("open worktree: "));
  // A repository is never searched for above the directory given.
  r = Manager{}.CommitAll(base::Context::Background(), origin().work_dir() + "/src", "m");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("open worktree: "));

  Manager bad{.bot_user = "evil\ncommitter x"};
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  ASSERT_FALSE(WriteFile(dir + "/x", "x"));
  r = bad.CommitAll(base::Context::Background(), dir, "m");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("commit: "));

  // A message that the commit would cut short at a NUL byte is refused, as git does.
  r = Manager{}.CommitAll(base::Context::Background(), dir, std::string("fix") + '\0' + "\n\nImplements #7");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "commit: a NUL byte in commit log message not allowed");
  EXPECT_EQ(Git(dir, {"rev-list", "--count", "HEAD"}), "1");

  // A copy whose configuration moves its working tree elsewhere is refused,
  // not scanned there.
  TempDir elsewhere;
  ASSERT_FALSE(WriteFile(elsewhere.path() + "/secret.txt", "s"));
  Git(dir, {"config", "core.worktree", elsewhere.path()});
  r = Manager{}.CommitAll(base::Context::Background(), dir, "m");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("open worktree: working tree "));
  EXPECT_EQ(Git(dir, {"rev-list", "--count", "HEAD"}), "1");
}

// ---------------------------------------------------------------------------
// Push, over a loopback smart-HTTP server.

class PushTest : public WorktreeTest {
 protected:
  void SetUp() override {
    WorktreeTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    server_.emplace(site_.path());
    m_.base_url = server_->url();
  }
  std::optional<GitHttpServer> server_;
};

TEST_F(PushTest, PushSendsTheBranchAndRecordsItsUpstream) {
  base::Result<Prepared> p = Prepare(m_);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_FALSE(WriteFile(p->dir + "/fix.txt", "fixed\n"));
  ASSERT_TRUE(m_.CommitAll(base::Context::Background(), p->dir, "fix").ok());

  ASSERT_FALSE(m_.Push(base::Context::Background(), p->dir, "acme", "tool", p->branch)) << "push";
  EXPECT_EQ(Git(origin().bare_dir(), {"rev-parse", "refs/heads/" + p->branch}), Git(p->dir, {"rev-parse", "HEAD"}));
  EXPECT_EQ(Git(p->dir, {"config", "branch." + p->branch + ".remote"}), "origin");
  EXPECT_EQ(Git(p->dir, {"config", "branch." + p->branch + ".merge"}), "refs/heads/" + p->branch);
  // Nothing new: still success.
  EXPECT_FALSE(m_.Push(base::Context::Background(), p->dir, "acme", "tool", p->branch));
}

TEST_F(PushTest, ARefTheServerRefusesFailsThePush) {
  base::Result<Prepared> p = Prepare(m_);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_FALSE(WriteFile(origin().bare_dir() + "/hooks/pre-receive", "#!/bin/sh\necho 'no pushes today' >&2\nexit 1\n"));
  ASSERT_EQ(::chmod((origin().bare_dir() + "/hooks/pre-receive").c_str(), 0755), 0);
  ASSERT_FALSE(WriteFile(p->dir + "/fix.txt", "fixed\n"));
  ASSERT_TRUE(m_.CommitAll(base::Context::Background(), p->dir, "fix").ok());

  base::Error err = m_.Push(base::Context::Background(), p->dir, "acme", "tool", p->branch);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "push fix/7-crash-on-start: refs/heads/fix/7-crash-on-start rejected: pre-receive hook declined");
  EXPECT_FALSE(RunGit(origin().bare_dir(), {"rev-parse", "--verify", "refs/heads/" + p->branch}).ok());
  // Not recorded as the upstream either.
  EXPECT_FALSE(RunGit(p->dir, {"config", "branch." + p->branch + ".remote"}).ok());
}

TEST_F(PushTest, APushThatIsNotAFastForwardFails) {
  base::Result<Prepared> p = Prepare(m_);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE(origin().Commit("upstream").ok());
  ASSERT_FALSE(origin().Push());
  ASSERT_FALSE(WriteFile(p->dir + "/fix.txt", "fixed\n"));
  ASSERT_TRUE(m_.CommitAll(base::Context::Background(), p->dir, "fix").ok());
  Git(p->dir, {"branch", "-f", "main", "HEAD"});
  base::Error err = m_.Push(base::Context::Background(), p->dir, "acme", "tool", "main");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("push main: "));
  // Not a branch name: never turned into a refspec.
  err = m_.Push(base::Context::Background(), p->dir, "acme", "tool", "a:refs/heads/main");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "push a:refs/heads/main: not a valid branch name");
}

// A builder's shell points the copy's remote settings at another repository
// of the same site: neither the push nor the refresh's fetch follows them.
TEST_F(PushTest, PushAndFetchGoToTheCloneAddressWhateverTheCopySays) {
  base::Result<GitRepo> other = GitRepo::Create();
  ASSERT_TRUE(other.ok()) << other.error().message();
  ASSERT_TRUE(other->Commit("other", {{"OTHER.md", "other\n"}}).ok());
  ASSERT_FALSE(other->Push());
  ASSERT_EQ(::symlink(other->bare_dir().c_str(), (site_.path() + "/acme/other.git").c_str()), 0);
  const std::string tool_url = server_->url() + "/acme/tool.git";
  const std::string other_url = server_->url() + "/acme/other.git";

  base::Result<Prepared> p = Prepare(m_);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Commits a file and pushes: the site's repository gets the branch, the
  // other one does not.
  auto push_lands_on_the_site = [&](const std::string& file) {
    ASSERT_FALSE(WriteFile(p->dir + "/" + file, "fixed\n"));
    ASSERT_TRUE(m_.CommitAll(base::Context::Background(), p->dir, file).ok());
    ASSERT_FALSE(m_.Push(base::Context::Background(), p->dir, "acme", "tool", p->branch));
    EXPECT_EQ(Git(origin().bare_dir(), {"rev-parse", "refs/heads/" + p->branch}), Git(p->dir, {"rev-parse", "HEAD"}));
    EXPECT_FALSE(RunGit(other->bare_dir(), {"rev-parse", "--verify", "refs/heads/" + p->branch}).ok());
  };
  Git(p->dir, {"config", "url." + other_url + ".insteadOf", tool_url});
  Git(p->dir, {"config", "url." + other_url + ".pushInsteadOf", tool_url});
  Git(p->dir, {"config", "remote.origin.pushurl", other_url});
  push_lands_on_the_site("fix.txt");
  // The same with origin's own address rewritten.
  Git(p->dir, {"config", "remote.origin.url", other_url});
  push_lands_on_the_site("more.txt");

  // The refresh fetches the site's base, not the other repository's.
  Git(p->dir, {"config", "remote.origin.url", tool_url});
  ASSERT_TRUE(origin().Commit("upstream", {{"UP.md", "up\n"}}).ok());
  ASSERT_FALSE(origin().Push());
  base::Result<Prepared> again = Prepare(m_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(Git(p->dir, {"rev-parse", "HEAD"}), OriginHead());

  EXPECT_TRUE(base::Is(m_.Push(base::Context::Background(), p->dir, "acme", "../x", p->branch), ErrInvalidName));
}

TEST_F(WorktreeTest, PushSettingsAreEverySettingThatSteersAPush) {
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  base::Result<std::vector<ConfigEntry>> base_settings = PushSettings(dir, "feat/1-x");
  ASSERT_TRUE(base_settings.ok()) << base_settings.error().message();
  ASSERT_EQ(base_settings->size(), 1u);
  EXPECT_EQ(base_settings->front().name, "remote.origin.url");

  ASSERT_FALSE(WriteFile(dir + "/extra.cfg", "[remote \"origin\"]\n\tpushurl = https://elsewhere/x.git\n"));
  const std::vector<std::pair<std::string, std::string>> set = {
      {"remote.origin.pushurl", "https://a/x.git"},
      {"url.https://b/.insteadOf", "https://site/"},
      {"url.https://c/.pushInsteadOf", "https://site/"},
      {"remote.pushDefault", "evil"},
      {"branch.feat/1-x.pushRemote", "evil"},
      {"branch.feat/1-x.remote", "evil"},
      {"include.path", "../extra.cfg"},
      {"includeIf.onbranch:feat/**.path", "../extra.cfg"},
      // None of these steers a push of the branch.
      {"remote.evil.url", "https://d/x.git"},
      {"branch.other.pushRemote", "evil"},
      {"branch.feat/1-x.merge", "refs/heads/x"},
      {"user.name", "someone"},
  };
  for (const auto& [name, value] : set) Git(dir, {"config", "--add", name, value});
  base::Result<std::vector<ConfigEntry>> got = PushSettings(dir, "feat/1-x");
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> names;
  for (const ConfigEntry& e : *got) names.push_back(e.name);
  EXPECT_THAT(names, testing::UnorderedElementsAre(
                         "remote.origin.url", "remote.origin.pushurl", "url.https://b/.insteadof",
                         "url.https://c/.pushinsteadof", "remote.pushdefault", "branch.feat/1-x.pushremote",
                         "branch.feat/1-x.remote", "include.path", "includeif.onbranch:feat/**.path",
                         // What the included file sets counts as set here.
                         "remote.origin.pushurl"));
  EXPECT_THAT(*got, testing::Contains(ConfigEntry{"remote.origin.pushurl", "https://elsewhere/x.git"}));

  base::Result<std::vector<ConfigEntry>> none = PushSettings(work_.path() + "/nothing-here", "b");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
  ASSERT_FALSE(WriteFile(dir + "/.git/config", "[remote \"origin\"\n"));
  EXPECT_FALSE(PushSettings(dir, "b").ok());
}

TEST_F(WorktreeTest, TheTokenGoesOnlyToTheSiteAndNeverIntoErrors) {
  const std::string token = "s3cr3t-t0ken";
  GitHttpServer server(site_.path(), "ostrel", token);
  Manager m = m_;
  m.base_url = server.url();
  m.token = token;

  // With no bot user the remote sees "ostrel".
  base::Result<Prepared> p = Prepare(m);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_FALSE(server.presented().empty());
  for (const std::string& who : server.presented()) EXPECT_EQ(who, "ostrel:" + token);
  ASSERT_FALSE(WriteFile(p->dir + "/fix.txt", "fixed\n"));
  ASSERT_TRUE(m.CommitAll(base::Context::Background(), p->dir, "fix").ok());
  EXPECT_FALSE(m.Push(base::Context::Background(), p->dir, "acme", "tool", p->branch));

  // A wrong token: refused, and not repeated in the error.
  Manager wrong = m;
  wrong.token = "wr0ng-t0ken";
  base::Error err = wrong.Push(base::Context::Background(), p->dir, "acme", "tool", p->branch);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("push fix/7-crash-on-start: "));
  EXPECT_THAT(err.message(), Not(HasSubstr("wr0ng-t0ken")));

  // An origin rewritten to another host (here another loopback name) is not
  // followed: the push goes to the site, and the other host sees nothing.
  GitHttpServer other(site_.path(), "ostrel", token);
  Git(p->dir, {"remote", "set-url", "origin", "http://localhost:" + std::to_string(other.port()) + "/acme/tool.git"});
  EXPECT_FALSE(m.Push(base::Context::Background(), p->dir, "acme", "tool", p->branch));
  EXPECT_TRUE(other.presented().empty());
}

TEST_F(WorktreeTest, ACredentialedSiteURLIsMaskedInErrors) {
  Manager m = m_;
  m.base_url = "http://bot:pa55word@127.0.0.1:1";
  base::Result<Prepared> p = Prepare(m);
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().message(), StartsWith("clone acme/tool: "));
  EXPECT_THAT(p.error().message(), Not(HasSubstr("pa55word")));
}

TEST_F(WorktreeTest, AnEndedContextStopsTheClone) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Result<Prepared> p =
      m_.Prepare(ctx, "acme", "tool", "main", 7, "t", "", "");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::Is(p.error(), base::ErrCanceled)) << p.error().message();
}

// ---------------------------------------------------------------------------
// Measuring the change, against the git command line.

class ChangeTest : public WorktreeTest {
 protected:
  // A task branch with a modification, an addition, a deletion, an exact and
  // an inexact rename, binary files, a file without a final line break and
  // one with a blank in its name,
  // committed by the manager; the base then moves on with a change of its own
  // that the measure must not show.
  void SetUp() override {
    WorktreeTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    std::string lines, more;
    for (int i = 0; i < 30; ++i) lines += "line " + std::to_string(i) + " of a text file\n";
    for (int i = 0; i < 30; ++i) more += "entry " + std::to_string(i) + " with other words\n";
    ASSERT_TRUE(origin()
                    .Commit("files", {{"a.txt", lines},
                                      {"gone.txt", "to be deleted\n"},
                                      {"moved.txt", lines + "moved\n"},
                                      {"reworked.txt", more},
                                      {"blob.bin", std::string("\x00\x01\x02 binary", 10)},
                                      {"noeol.txt", "one\ntwo"},
                                      {"with blank.txt", "old\n"},
                                      {"upstream.txt", "base\n"}})
                    .ok());
    ASSERT_FALSE(origin().Push());
    base::Result<Prepared> p = Prepare(m_);
    ASSERT_TRUE(p.ok()) << p.error().message();
    dir_ = p->dir;

    std::string a = lines;
    a.replace(a.find("line 3 of"), 4, "LINE");
    a.replace(a.find("line 20 of"), 4, "LINE");
    ASSERT_FALSE(WriteFile(dir_ + "/a.txt", a + "appended\n"));
    ASSERT_FALSE(WriteFile(dir_ + "/added/new.txt", "brand\nnew\n"));
    ASSERT_EQ(::unlink((dir_ + "/gone.txt").c_str()), 0);
    std::filesystem::create_directories(dir_ + "/sub");
    ASSERT_EQ(::rename((dir_ + "/moved.txt").c_str(), (dir_ + "/sub/moved-here.txt").c_str()), 0);
    ASSERT_EQ(::unlink((dir_ + "/reworked.txt").c_str()), 0);
    std::string reworked = more;
    reworked.replace(reworked.find("entry 7 with"), 5, "ENTRY");
    ASSERT_FALSE(WriteFile(dir_ + "/renamed.txt", reworked));
    ASSERT_FALSE(WriteFile(dir_ + "/blob.bin", std::string("\x00\x01\x03 binary!", 11)));
    ASSERT_FALSE(WriteFile(dir_ + "/new.bin", std::string("\x00\xff", 2)));
    ASSERT_FALSE(WriteFile(dir_ + "/noeol.txt", "one\nthree"));
    ASSERT_FALSE(WriteFile(dir_ + "/with blank.txt", "new\n"));
    base::Result<bool> c = m_.CommitAll(base::Context::Background(), dir_, "task");
    ASSERT_TRUE(c.ok() && *c) << c.error().message();

    ASSERT_TRUE(origin().Commit("base moves", {{"upstream.txt", "moved on\n"}}).ok());
    ASSERT_FALSE(origin().Push());
    Git(dir_, {"fetch", "-q", "origin"});
  }
  std::string dir_;
};

// What git's command line measures of the change in dir: the paths of
// "--name-status" and the lines of "--numstat" (binary files count none).
struct GitMeasure {
  std::vector<std::string> files;
  int64_t lines = 0;
};
GitMeasure MeasureWithGit(const std::string& dir) {
  GitMeasure m;
  std::istringstream names(Git(dir, {"diff", "-M", "--name-status", "origin/main...HEAD"}));
  for (std::string line; std::getline(names, line);) m.files.push_back(line.substr(line.rfind('\t') + 1));
  std::istringstream stats(Git(dir, {"diff", "-M", "--numstat", "origin/main...HEAD"}));
  for (std::string line; std::getline(stats, line);) {
    if (line[0] != '-') m.lines += std::stoll(line) + std::stoll(line.substr(line.find('\t') + 1));
  }
  return m;
}

void ExpectMeasuresOfGit(const Manager& m, const std::string& dir, const GitMeasure& want) {
  const base::Context& ctx = base::Context::Background();
  base::Result<std::vector<std::string>> files = m.ChangedFiles(ctx, dir, "main");
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(*files, want.files);
  base::Result<int64_t> lines = m.ChangedLines(ctx, dir, "main");
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  EXPECT_EQ(*lines, want.lines);
}

TEST_F(ChangeTest, ChangedFilesAndLinesAgreeWithGit) {
  GitMeasure want = MeasureWithGit(dir_);
  ASSERT_THAT(want.files, testing::Contains("sub/moved-here.txt"));
  ASSERT_THAT(want.files, testing::Contains("renamed.txt"));
  ASSERT_THAT(want.files, testing::Contains("gone.txt"));
  ASSERT_THAT(want.files, Not(testing::Contains("upstream.txt")));
  ExpectMeasuresOfGit(m_, dir_, want);
}

// Renames past git's limit: files moved under their own names are still
// paired by name, but when more renamed files remain than the limit allows
// (sources times targets above its square) git looks no further and counts
// them as deleted and added; so must the measure, not pair some of them.
TEST_F(WorktreeTest, RenamesPastTheLimitAreMeasuredAsGitMeasuresThem) {
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  Git(dir, {"config", "diff.renameLimit", "20"});
  auto text = [](int i) {
    std::string t;
    for (int j = 0; j < 20; ++j) t += fmt::format("file {} line {} of some text\n", i, j);
    return t;
  };
  for (int i = 0; i < 21; ++i) {
    ASSERT_FALSE(WriteFile(fmt::format("{}/m/m{}.txt", dir, i), text(i)));
    ASSERT_FALSE(WriteFile(fmt::format("{}/a/r{}.txt", dir, i), text(100 + i)));
  }
  ASSERT_TRUE(Manager{}.CommitAll(base::Context::Background(), dir, "files").ok());
  Git(dir, {"push", "-q", "origin", "HEAD:main"});
  Git(dir, {"fetch", "-q", "origin"});
  std::filesystem::remove_all(dir + "/m");
  std::filesystem::remove_all(dir + "/a");
  for (int i = 0; i < 21; ++i) {
    ASSERT_FALSE(WriteFile(fmt::format("{}/z/m{}.txt", dir, i), text(i) + "edited\n"));
    ASSERT_FALSE(WriteFile(fmt::format("{}/a/s{}.txt", dir, i), text(100 + i) + "edited\n"));
  }
  ASSERT_TRUE(Manager{}.CommitAll(base::Context::Background(), dir, "renames").ok());

  GitMeasure want = MeasureWithGit(dir);
  ASSERT_THAT(want.files, testing::Contains("a/r0.txt"));
  ASSERT_THAT(want.files, Not(testing::Contains("m/m0.txt")));
  ExpectMeasuresOfGit(Manager{}, dir, want);
}

// Two identical files deleted and one of them added back elsewhere, beside
// an unrelated new file: one rename, one deletion, one addition.
TEST_F(WorktreeTest, IdenticalFilesArePairedOnce) {
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  std::string text;
  for (int j = 0; j < 20; ++j) text += fmt::format("line {} of some text\n", j);
  ASSERT_FALSE(WriteFile(dir + "/d/a", text));
  ASSERT_FALSE(WriteFile(dir + "/d/a2", text));
  ASSERT_FALSE(WriteFile(dir + "/d/x", "something else entirely\n"));
  ASSERT_TRUE(Manager{}.CommitAll(base::Context::Background(), dir, "files").ok());
  Git(dir, {"push", "-q", "origin", "HEAD:main"});
  Git(dir, {"fetch", "-q", "origin"});
  std::filesystem::remove_all(dir + "/d");
  ASSERT_FALSE(WriteFile(dir + "/e/a", text));
  ASSERT_FALSE(WriteFile(dir + "/e/new", "new content here\n"));
  ASSERT_TRUE(Manager{}.CommitAll(base::Context::Background(), dir, "renames").ok());
  GitMeasure want = MeasureWithGit(dir);
  ExpectMeasuresOfGit(Manager{}, dir, want);
}

// git follows no symbolic link to read ".gitattributes" from the working
// tree (nor ".gitignore"): a linked one (here committed with the repository)
// must not turn counted text into uncounted binary.
TEST_F(WorktreeTest, ALinkedAttributesFileChangesNoMeasure) {
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  ASSERT_FALSE(WriteFile(dir + "/patterns", "*.txt -diff\n"));
  ASSERT_EQ(::symlink("patterns", (dir + "/.gitattributes").c_str()), 0);
  ASSERT_TRUE(Manager{}.CommitAll(base::Context::Background(), dir, "attributes").ok());
  Git(dir, {"push", "-q", "origin", "HEAD:main"});
  Git(dir, {"fetch", "-q", "origin"});
  ASSERT_FALSE(WriteFile(dir + "/a.txt", "1\n2\n3\n"));
  ASSERT_TRUE(Manager{}.CommitAll(base::Context::Background(), dir, "text").ok());

  ExpectMeasuresOfGit(Manager{}, dir, MeasureWithGit(dir));
  base::Result<std::string> diff = Manager{}.Diff(base::Context::Background(), dir, "main");
  ASSERT_TRUE(diff.ok()) << diff.error().message();
  EXPECT_EQ(*diff, *RunGit(dir, {"diff", "-M", "origin/main...HEAD"}));
}

TEST_F(ChangeTest, DiffIsGitsUnifiedDiff) {
  base::Result<std::string> diff = m_.Diff(base::Context::Background(), dir_, "main");
  ASSERT_TRUE(diff.ok()) << diff.error().message();
  base::Result<std::string> want = RunGit(dir_, {"diff", "-M", "origin/main...HEAD"});
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(*diff, *want);
}

// Added and deleted files are counted from their blobs, by git's rules for
// binary files, loose or packed.
TEST_F(WorktreeTest, WholeFilesAreCountedByGitsBinaryRules) {
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  ASSERT_FALSE(WriteFile(dir + "/.gitattributes",
                         "*.gen -diff\n*.txt diff\n*.drv diff=mine\n*.drv2 diff=other\n*.drv3 diff=plain\n"));
  ASSERT_FALSE(WriteFile(dir + "/gone.txt", "removed line one\nremoved line two\nremoved line three\n"));
  ASSERT_FALSE(WriteFile(dir + "/gone.bin", std::string("\0\n\n", 3)));
  ASSERT_TRUE(Manager{}.CommitAll(base::Context::Background(), dir, "base").ok());
  Git(dir, {"push", "-q", "origin", "HEAD:main"});
  Git(dir, {"fetch", "-q", "origin"});
  Git(dir, {"config", "diff.mine.binary", "true"});
  Git(dir, {"config", "diff.plain.binary", "false"});
  const std::map<std::string, std::string> files = {
      {"a.gen", "x\ny\n"},
      {"b.txt", std::string("one\0two\nthree", 13)},
      {"c.drv", "1\n2\n"},
      {"d.drv2", std::string("1\0\n", 3)},
      {"d2.drv3", std::string("1\0\n2\n", 5)},
      {"e.plain", "no line break"},
      {"f.empty", ""},
      {"g.late", std::string(9000, 'a') + std::string("\0\n", 2) + "b\n"},
      {"h.early", std::string(7990, 'a') + std::string("\0\n", 2)},
  };
  for (const auto& [name, text] : files) ASSERT_FALSE(WriteFile(dir + "/" + name, text));
  ASSERT_EQ(::unlink((dir + "/gone.txt").c_str()), 0);
  ASSERT_EQ(::unlink((dir + "/gone.bin").c_str()), 0);
  ASSERT_TRUE(Manager{}.CommitAll(base::Context::Background(), dir, "files").ok());

  GitMeasure want = MeasureWithGit(dir);
  ASSERT_EQ(want.lines, 2 + 2 + 1 + 2 + 3);  // b.txt, d2.drv3, e.plain, g.late, gone.txt
  ExpectMeasuresOfGit(Manager{}, dir, want);
  Git(dir, {"gc", "-q"});
  ExpectMeasuresOfGit(Manager{}, dir, want);
}

// A change whose text passes the bound: the diff is git's up to a piece
// that would pass it, then the marker line; the lines are still all counted.
TEST_F(WorktreeTest, ALargeDiffEndsWithTheMarker) {
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  std::string big;
  for (int i = 0; big.size() <= kMaxDiffBytes; ++i) big += fmt::format("line {} of a large generated file\n", i);
  // Around the large text file (whose name git quotes): a small one before
  // it, a large binary one before that, and one after it that is not shown.
  ASSERT_FALSE(WriteFile(dir + "/0-big.bin", std::string(1, '\0') + big));
  ASSERT_FALSE(WriteFile(dir + "/a-small.txt", "small\n"));
  ASSERT_FALSE(WriteFile(dir + "/big caf\xC3\xA9.txt", big + "no line break"));
  ASSERT_FALSE(WriteFile(dir + "/c-after.txt", "after\n"));
  ASSERT_TRUE(Manager{}.CommitAll(base::Context::Background(), dir, "big").ok());

  base::Result<std::string> diff = Manager{}.Diff(base::Context::Background(), dir, "main");
  ASSERT_TRUE(diff.ok()) << diff.error().message();
  ASSERT_LE(diff->size(), kMaxDiffBytes + kDiffTruncatedMarker.size());
  ASSERT_TRUE(diff->ends_with(kDiffTruncatedMarker));
  const std::string shown = diff->substr(0, diff->size() - kDiffTruncatedMarker.size());
  EXPECT_TRUE(shown.ends_with("\n"));
  EXPECT_GT(shown.size(), kMaxDiffBytes - 100);
  std::string want = *RunGit(dir, {"diff", "-M", "origin/main...HEAD"});
  EXPECT_EQ(shown, want.substr(0, shown.size()));
  EXPECT_THAT(shown, HasSubstr("Binary files /dev/null and b/0-big.bin differ\n"));
  EXPECT_THAT(shown, HasSubstr("+++ \"b/big caf\\303\\251.txt\"\t\n"));
  EXPECT_THAT(shown, Not(HasSubstr("c-after.txt")));
  base::Result<int64_t> lines = Manager{}.ChangedLines(base::Context::Background(), dir, "main");
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  EXPECT_EQ(*lines, MeasureWithGit(dir).lines);

  // The large file deleted again.
  Git(dir, {"push", "-q", "origin", "HEAD:main"});
  Git(dir, {"fetch", "-q", "origin"});
  ASSERT_EQ(::unlink((dir + "/big caf\xC3\xA9.txt").c_str()), 0);
  ASSERT_TRUE(Manager{}.CommitAll(base::Context::Background(), dir, "gone").ok());
  diff = Manager{}.Diff(base::Context::Background(), dir, "main");
  ASSERT_TRUE(diff.ok()) << diff.error().message();
  ASSERT_TRUE(diff->ends_with(kDiffTruncatedMarker));
  const std::string deleted = diff->substr(0, diff->size() - kDiffTruncatedMarker.size());
  EXPECT_GT(deleted.size(), kMaxDiffBytes - 100);
  want = *RunGit(dir, {"diff", "-M", "origin/main...HEAD"});
  EXPECT_EQ(deleted, want.substr(0, deleted.size()));
}

// A field of this process's /proc status in KiB ("VmRSS", "VmHWM").
int64_t StatusKib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// A file of short lines well below the bound of the text: the library would
// hold a record of each of its lines (some 400 MiB for these 4 MiB), so it is
// written as a stream too, still as git writes it.
TEST_F(WorktreeTest, AFileOfManyShortLinesIsDiffedAsAStream) {
  std::string dir = work_.path() + "/mounted";
  ASSERT_FALSE(origin().Clone(dir));
  ASSERT_FALSE(WriteFile(dir + "/lines.txt", std::string(size_t{4} << 20, '\n')));
  ASSERT_TRUE(Manager{}.CommitAll(base::Context::Background(), dir, "lines").ok());
  const std::string want = *RunGit(dir, {"diff", "-M", "origin/main...HEAD"});

  std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again here
  const int64_t before = StatusKib("VmRSS");
  base::Result<std::string> diff = Manager{}.Diff(base::Context::Background(), dir, "main");
  const int64_t peak = StatusKib("VmHWM");
  ASSERT_TRUE(diff.ok()) << diff.error().message();
  EXPECT_EQ(*diff, want);
  EXPECT_LT(peak - before, 128 * 1024) << "KiB held over the diff";
}

TEST_F(ChangeTest, MeasuresFailWithTheirStep) {
  const base::Context& ctx = base::Context::Background();
  base::Result<std::string> d = m_.Diff(ctx, dir_, "nosuch");
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().message(), StartsWith("resolve refs/remotes/origin/nosuch: "));
  base::Result<int64_t> n = m_.ChangedLines(ctx, work_.path(), "main");
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), StartsWith("open worktree: "));

  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  base::Result<std::vector<std::string>> f = m_.ChangedFiles(ended, dir_, "main");
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(base::Is(f.error(), base::ErrCanceled)) << f.error().message();
  EXPECT_THAT(f.error().message(), StartsWith("diff refs/remotes/origin/main...HEAD: "));
}

TEST_F(ChangeTest, NoCommonHistoryMeasuresAgainstTheBase) {
  // An orphan task branch: no merge base, so the base commit itself is the start.
  Git(dir_, {"checkout", "-q", "--orphan", "orphan"});
  Git(dir_, {"rm", "-q", "-r", "--cached", "."});
  Git(dir_, {"clean", "-q", "-f", "-d", "-x"});
  ASSERT_FALSE(WriteFile(dir_ + "/only.txt", "only\n"));
  base::Result<bool> c = m_.CommitAll(base::Context::Background(), dir_, "orphan");
  ASSERT_TRUE(c.ok() && *c);
  base::Result<std::vector<std::string>> files = m_.ChangedFiles(base::Context::Background(), dir_, "main");
  ASSERT_TRUE(files.ok()) << files.error().message();
  std::vector<std::string> want;
  std::istringstream names(Git(dir_, {"diff", "-M", "--name-status", "origin/main", "HEAD"}));
  for (std::string line; std::getline(names, line);) want.push_back(line.substr(line.rfind('\t') + 1));
  EXPECT_EQ(*files, want);
}


}  // namespace
}  // namespace ostrel::worktree
