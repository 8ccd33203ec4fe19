// The hybrid trees' push against a real clone in the mount: a run whose code
// changed where the copy's pushes go is parked, and nothing is pushed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/testsupport/git_repo.h"
#include "base/testsupport/temp.h"
#include "cmd/ostrel-agent/task_run.h"
#include "internal/forgerpc/forgerpc.h"
#include "internal/natsrpc/fakeservices/testbed.h"
#include "internal/storerpc/storerpc.h"
#include "internal/workflow/stages.h"

namespace ostrel::worker {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The clone checks this branch out and each push names it. It is also the subsection of the
// `branch.<name>.pushRemote` and `branch.<name>.remote` cases, so those settings bear on the
// pushed branch.
constexpr char kBranch[] = "ostrel/issue-12";

// Joins a real git clone to a faked bus: settings are written and read with git in `dir_`, while
// prepare and push requests go over the test bed's connection and are recorded by the fakes. A
// test can thus tell a refused push (no call) from one that was sent.
class HybridPushTest : public natsrpc::fakeservices::TestbedTest {
 protected:
  void SetUp() override {
    TestbedTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would go on to use `bed_` after a failed start.
    ASSERT_FALSE(HasFatalFailure());
    base::Result<base::testsupport::GitRepo> origin = base::testsupport::GitRepo::Create();
    ASSERT_TRUE(origin.ok()) << origin.error().message();
    origin_.emplace(std::move(*origin));
    // The commit has to be on the remote before Clone, which copies from there.
    ASSERT_TRUE(origin_->Commit("base", {{"README.md", "hello\n"}}).ok());
    ASSERT_FALSE(origin_->Push());
    dir_ = mount_.path() + "/worktree";
    ASSERT_FALSE(origin_->Clone(dir_));
    Git({"checkout", "-q", "-b", kBranch});
    trees_ = std::make_unique<HybridTrees>(worktreerpc::Client(bed_->conn(), 10s), worktree::Manager{.work_dir = dir_},
                                           "acme", "widgets", 12, dir_);
  }

  // A failed assertion here ends only this helper. The test is marked failed but runs on.
  void Git(const std::vector<std::string>& args) {
    base::Result<std::string> r = base::testsupport::RunGit(dir_, args);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Keeps only the error of the result, so `ASSERT_FALSE(Prepare())` means that prepare succeeded
  // and the settings were recorded.
  base::Error Prepare() { return trees_->Prepare(bg_, "acme", "widgets", "main", 12, "t", "b", "").error(); }

  std::optional<base::testsupport::GitRepo> origin_;
  base::testsupport::TempDir mount_;
  std::string dir_;
  std::unique_ptr<HybridTrees> trees_;
};

TEST_F(HybridPushTest, ARunThatChangedWherePushesGoIsNotPushed) {
  // Nothing recorded yet: no push.
  base::Error err = trees_->Push(bg_, dir_, kBranch);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("not recorded"));

  // The copy's own settings at prepare are its settings, whatever they say.
  Git({"config", "url.https://mirror.example/.insteadOf", "https://github.com/"});
  // Recording happens after the `insteadOf` line is in place. The later case that rewrites it from
  // github.com to gitlab.com therefore tests a changed value under a known key, not a new key.
  ASSERT_FALSE(Prepare());
  const std::string config = dir_ + "/.git/config";
  base::Result<std::string> prepared = base::ReadFile(config);
  ASSERT_TRUE(prepared.ok());
  // Git resolves a relative include path against the directory of the config file, here `.git`, so
  // `../extra.cfg` in the include cases reaches this file.
  ASSERT_FALSE(
      base::WriteFile(dir_ + "/extra.cfg", "[remote \"origin\"]\n\tpushurl = https://github.com/x/y.git\n", 0644));

  // `named` is the key as git lists it: section and last part in lower case, the middle part
  // unchanged. `remote.pushDefault` is thus expected as `remote.pushdefault`.
  struct Case {
    std::vector<std::string> git;  // the run's own "git config ..." (or "--unset")
    std::string named;
  } cases[] = {
      {{"remote.origin.pushurl", "https://github.com/other/repo.git"}, "remote.origin.pushurl"},
      {{"remote.origin.url", "https://github.com/other/repo.git"}, "remote.origin.url"},
      {{"--unset", "remote.origin.url"}, "remote.origin.url"},
      {{"url.https://github.com/other/.pushInsteadOf", "https://github.com/acme/"},
       "url.https://github.com/other/.pushinsteadof"},
      {{"url.https://mirror.example/.insteadOf", "https://gitlab.com/"}, "url.https://mirror.example/.insteadof"},
      {{"remote.pushDefault", "evil"}, "remote.pushdefault"},
      {{std::string("branch.") + kBranch + ".pushRemote", "evil"}, std::string("branch.") + kBranch + ".pushremote"},
      {{std::string("branch.") + kBranch + ".remote", "evil"}, std::string("branch.") + kBranch + ".remote"},
      {{"include.path", "../extra.cfg"}, "include.path"},
      {{"includeIf.gitdir:/.path", "../extra.cfg"}, "includeif.gitdir:/.path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.git.begin(), c.git.end());
    Git(args);
    err = trees_->Push(bg_, dir_, kBranch);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), std::string("push ") + kBranch + ": the run changed the worktree's git setting " +
                                 c.named + "; nothing was pushed");
    // Puts back the bytes read after prepare, so each case differs from the recorded settings by
    // its own change alone and the message cannot name an earlier one.
    ASSERT_FALSE(base::WriteFile(config, *prepared, 0644));
  }
  // Another remote, another branch's settings: not this push's.
  Git({"config", "remote.evil.url", "https://github.com/other/repo.git"});
  Git({"config", "branch.main.pushRemote", "evil"});
  // Covers the push before prepare and every case above: each was refused before a request left
  // the worker. The successful push below then makes the count exactly one.
  EXPECT_TRUE(fakes().Of(worktreerpc::kPushSubject).empty());
  ASSERT_FALSE(trees_->Push(bg_, dir_, kBranch));
  EXPECT_EQ(fakes().Of(worktreerpc::kPushSubject).size(), 1u);
}

// Through the engine: the task parks at "commit-push" with the setting named.
TEST_F(HybridPushTest, TheParkReasonNamesTheSetting) {
  // Called directly because the workflow below has only the commit-push stage, and Push refuses
  // without recorded settings.
  ASSERT_FALSE(Prepare());
  // Gives the stage a change to commit, so that it gets as far as the push.
  ASSERT_FALSE(base::WriteFile(dir_ + "/greeting.txt", "hi\n", 0644));
  Git({"config", "remote.origin.pushurl", "https://github.com/other/repo.git"});

  // The task context holds plain pointers to both clients, so they must outlive the Run call.
  forgerpc::Client forge(bed_->conn(), 10s);
  storerpc::Client store(bed_->conn(), 10s);
  workflow::TaskContext tc;
  tc.task = {.id = 42, .owner = "acme", .repo = "widgets", .issue_number = 12, .status = "running", .attempt = 1};
  tc.forge = &forge;
  tc.store = &store;
  tc.trees = trees_.get();
  tc.dir = dir_;
  tc.branch = kBranch;
  workflow::Run(bg_, {"w", {workflow::StageCommitPush([](const workflow::TaskContext&) { return "change"; })}}, tc);

  EXPECT_TRUE(fakes().Of(worktreerpc::kPushSubject).empty());
  std::vector<natsrpc::fakeservices::Call> moves = fakes().Of(storerpc::kTransitionSubject);
  ASSERT_FALSE(moves.empty());
  // The engine puts `stage commit-push: ` before Push's own text, and the last transition sent to
  // the store carries both.
  EXPECT_EQ(moves.back().As<storerpc::TransitionRequest>().detail,
            std::string("stage commit-push: push ") + kBranch +
                ": the run changed the worktree's git setting remote.origin.pushurl; nothing was pushed");
}

}  // namespace
}  // namespace ostrel::worker
