/*
 * Runs the bootstrap workflow against a real temporary directory and fake store, trees and forge,
 * so the marker is truly written while commit, push and pull request are only recorded.
 * RunBootstrap executes the whole workflow and returns the marker with its time replaced by a
 * fixed one, which makes it comparable byte for byte. The link tests instead run the "apply" stage
 * alone on trees they prepare themselves. workflow::Run returns nothing, so results are read from
 * tc and the call log afterwards.
 */
#include "internal/workflow/bootstrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/beneath.h"
#include "base/testsupport/golden.h"
#include "base/testsupport/temp.h"
#include "internal/workflow/stage_test_fixture.h"
#include "internal/workflow/stage_test_support.h"

namespace ostrel::workflow {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

using SystemTime = std::chrono::system_clock::time_point;

// The fake prepare step hands this name out; push and pull request are then expected to carry it.
constexpr char kBranch[] = "ostrel/12-fix-the-parser";
// Must match the time in the golden file and in the text that ChatTask spells out.
constexpr char kGoldenTime[] = "2026-01-31T09:05:00Z";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t Mode(const std::string& path) {
  // lstat describes a link itself instead of its target, and the mask below drops the file type,
  // leaving the permission bits.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The mask can be read only by setting it, so it is 0 for a moment and then restored. It belongs
// to the whole process: no other thread may create files meanwhile.
mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The marker's text with its time line checked (UTC to the second, with
// "Z", no earlier than `before` and no later than `after`) and replaced by
// the golden file's time.
std::string WithGoldenTime(std::string text, SystemTime before, SystemTime after) {
  // The newlines tie the match to a full line, and group 1 is the time alone, so only that part is
  // replaced.
  const std::regex line("\nTime: ([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)\n");
  std::smatch m;
  if (!std::regex_search(text, m, line)) {
    ADD_FAILURE() << "no time line in\n" << text;
    return text;
  }
  std::tm tm{};
  EXPECT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  const SystemTime at = std::chrono::system_clock::from_time_t(timegm(&tm));
  // The marker drops fractions of a second, so the lower bound must as well: a run begun at
  // 09:05:00.7 writes 09:05:00, which is earlier than the unrounded start.
  EXPECT_LE(std::chrono::floor<std::chrono::seconds>(before), at) << m[1];
  EXPECT_LE(at, after) << m[1];
  return text.replace(m.position(1), m.length(1), kGoldenTime);
}

class BootstrapTest : public StageTest {
 protected:
  BootstrapTest() {
    // Prepare returns the temporary directory as the worktree, which is how the later stages come
    // to write there without the test setting tc.dir.
    fakes.trees.prepare.Otherwise(Prepared{dir.path(), kBranch});
    fakes.forge.create_pr.Otherwise(std::int64_t{31});
  }

  // Runs the workflow and returns the marker it wrote, its time checked and
  // replaced by the golden one.
  std::string RunBootstrap() {
    const SystemTime before = std::chrono::system_clock::now();
    // Qualified because a plain Run would find the member of ::testing::Test.
    workflow::Run(base::Context::Background(), Bootstrap(), tc);
    const SystemTime after = std::chrono::system_clock::now();
    return WithGoldenTime(ReadFile(Marker()), before, after);
  }

  std::string Marker() const { return dir.path() + "/.ostrel/bootstrap.md"; }

  base::testsupport::TempDir dir;
};

TEST_F(BootstrapTest, Shape) {
  const Workflow wf = Bootstrap();
  EXPECT_EQ(wf.name, "bootstrap");
  // The position counts too: RefusedThroughALink takes "apply" as stages[1].
  EXPECT_THAT(testing::StageNames(wf), ElementsAre("prepare", "apply", "commit-push", "diff-cap", "open-pr"));
}

TEST_F(BootstrapTest, CleanTree) {
  // Twelve changed lines stay under this cap, so the run gets as far as the pull request.
  tc.cfg.diff_cap_lines = 50;
  fakes.trees.changed_lines.Then(std::int64_t{12});
  EXPECT_EQ(RunBootstrap(), base::testsupport::ReadGoldenFile("internal/workflow/testdata/bootstrap_marker.golden"));
  EXPECT_EQ(tc.outcome, (Outcome{"pr_open", "PR #31"}));
  EXPECT_EQ(tc.task.park_reason, "");
  EXPECT_EQ(tc.task.pr_number, 31);
  // Modes given at creation are reduced by the umask: with 022 the directory keeps 0755, with 077
  // it becomes 0700.
  const mode_t mask = Umask();
  EXPECT_EQ(Mode(dir.path() + "/.ostrel"), 0755 & ~mask);
  EXPECT_EQ(Mode(Marker()), 0644 & ~mask);

  // Every stage begins with a store.Update, hence the two in a row: "apply" makes no recorded call
  // of its own. The last three calls are the engine's closing steps.
  EXPECT_THAT(fakes.log.Methods(),
              ElementsAre("store.Update", "trees.Prepare", "store.Update", "store.Update", "trees.CommitAll",
                          "trees.Push", "store.Update", "trees.ChangedLines", "store.Update", "forge.CreatePR",
                          "store.Update", "store.Transition", "forge.SetStateLabel"));
  // The commit only refers to the issue; closing it is left to the pull request's text.
  EXPECT_EQ(fakes.log.Of("trees.CommitAll")[0].args,
            (std::vector<std::string>{dir.path(), "chore: ostrel bootstrap marker\n\nRefs #12"}));
  EXPECT_EQ(fakes.log.Of("trees.Push")[0].args, (std::vector<std::string>{dir.path(), kBranch}));
  EXPECT_EQ(fakes.log.Of("forge.CreatePR")[0].args,
            (std::vector<std::string>{"acme", "widgets", "Fix the parser (ostrel)", kBranch, "main",
                                      "Deterministic bootstrap PR from ostrel's plumbing walk-through.\n\n"
                                      "Closes #12"}));
}

// A repository that already has ".ostrel" (stage scripts, an earlier
// marker): the directory is reused and only the marker is replaced, whole.
TEST_F(BootstrapTest, ExistingDirectoryIsReused) {
  // Mode 0700 differs from the 0755 used for a new directory, so the check at the end shows that
  // the existing one was left alone.
  ASSERT_EQ(::mkdir((dir.path() + "/.ostrel").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/.ostrel/stages").c_str(), 0755), 0);
  WriteFile(dir.path() + "/.ostrel/stages/check.go", "package stages\n");
  // Longer than the new marker, so without truncation a tail of "x" would remain and break the
  // comparison.
  WriteFile(Marker(), std::string(10000, 'x'));

  EXPECT_EQ(RunBootstrap(), base::testsupport::ReadGoldenFile("internal/workflow/testdata/bootstrap_marker.golden"));
  EXPECT_EQ(tc.outcome.status, "pr_open");
  EXPECT_EQ(ReadFile(dir.path() + "/.ostrel/stages/check.go"), "package stages\n");
  EXPECT_EQ(Mode(dir.path() + "/.ostrel"), 0700);
}

// A task from chat has no issue behind it: the commit and the pull request name none, and no label
// is set.
TEST_F(BootstrapTest, ChatTask) {
  tc.task.source = "chat";
  // The braces and "%s" in the issue text must come through unchanged, which shows that it is
  // inserted as an argument and not read as a format.
  EXPECT_EQ(RunBootstrap(),
            "# ostrel bootstrap\n\n<task source=\"chat\">\n# Fix the parser\n\nIt breaks on {} and %s.\n</task>\n"
            "Time: 2026-01-31T09:05:00Z\n\nThis file proves the ostrel pipeline (queue \u2192 worktree \u2192 push "
            "\u2192 PR) works for this repository.\n");
  EXPECT_EQ(tc.outcome, (Outcome{"pr_open", "PR #31"}));
  EXPECT_EQ(fakes.log.Of("trees.CommitAll")[0].args[1], "chore: ostrel bootstrap marker");
  EXPECT_EQ(fakes.log.Of("forge.CreatePR")[0].args[5],
            "Deterministic bootstrap PR from ostrel's plumbing walk-through.");
  EXPECT_THAT(fakes.log.Methods(), Not(Contains("forge.SetStateLabel")));
}

// The cap is checked after the push, so with 14 lines against 5 the branch is already pushed and
// only the pull request is held back.
TEST_F(BootstrapTest, CapSmallerThanTheMarkerParks) {
  tc.cfg.diff_cap_lines = 5;
  fakes.trees.changed_lines.Then(std::int64_t{14});
  RunBootstrap();
  EXPECT_EQ(tc.task.park_reason, "diff is 14 changed lines (cap 5)  --  split the issue or approve manually");
  EXPECT_THAT(fakes.log.Methods(), Contains("trees.Push"));
  EXPECT_THAT(fakes.log.Methods(), Not(Contains("forge.CreatePR")));
}

// The marker carries the issue text: it is never written through a
// symbolic link the repository put in its place, which could point outside
// the worktree. Nothing is committed then.
TEST_F(BootstrapTest, RefusedThroughALink) {
  // Opening the directory reports itself as "mkdir", so both steps of making it share one label.
  // The braces take the tree's path.
  constexpr char kDirRefused[] =
      "refusing to write the bootstrap marker through a symbolic link: mkdir {}/.ostrel: symbolic link not followed";
  constexpr char kFileRefused[] =
      "refusing to write the bootstrap marker through a symbolic link: open {}/.ostrel/bootstrap.md: symbolic link "
      "not followed";
  struct Case {
    const char* name;
    bool make_dir;       // ".ostrel" is a real directory
    const char* link;    // below the tree
    const char* target;  // below the outside directory
    const char* want;    // with the tree's path
  };
  // The dangling links matter separately: creating a file or directory through one would make its
  // target, which the checks for "made" and "new.md" would find.
  const Case cases[] = {
      {"directory link", false, ".ostrel", "", kDirRefused},
      {"dangling directory link", false, ".ostrel", "/made", kDirRefused},
      {"file link", true, ".ostrel/bootstrap.md", "/bootstrap.md", kFileRefused},
      {"dangling file link", true, ".ostrel/bootstrap.md", "/new.md", kFileRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testsupport::TempDir tree;
    base::testsupport::TempDir outside;
    WriteFile(outside.path() + "/bootstrap.md", "keep");
    if (c.make_dir) {
      ASSERT_EQ(::mkdir((tree.path() + "/.ostrel").c_str(), 0755), 0);
    }
    ASSERT_EQ(::symlink((outside.path() + c.target).c_str(), (tree.path() + "/" + c.link).c_str()), 0);
    // Set by hand, as the stage that prepares the worktree does not run here.
    tc.dir = tree.path();
    const base::Error err = RunStage(Bootstrap().stages[1]);
    // The pattern comes from the table and is not a constant, so fmt needs it marked as a runtime
    // format.
    EXPECT_EQ(err.message(), fmt::format(fmt::runtime(c.want), tree.path()));
    EXPECT_TRUE(base::Is(err, base::ErrSymlink));
    EXPECT_EQ(ReadFile(outside.path() + "/bootstrap.md"), "keep");
    EXPECT_FALSE(std::ifstream(outside.path() + "/made"));
    EXPECT_FALSE(std::ifstream(outside.path() + "/new.md"));
  }

  // Not a link: the file system's own error.
  base::testsupport::TempDir tree;
  // mkdirat reports EEXIST for a plain file as well, which the stage accepts; the open that
  // demands a directory then fails. Since no link is involved, the message has no "refusing"
  // prefix.
  WriteFile(tree.path() + "/.ostrel", "x");
  tc.dir = tree.path();
  EXPECT_EQ(RunStage(Bootstrap().stages[1]).message(), fmt::format("mkdir {}/.ostrel: not a directory", tree.path()));

  // Through the workflow: parked at "apply", nothing committed.
  ASSERT_EQ(::symlink("/tmp", (dir.path() + "/.ostrel").c_str()), 0);
  fakes.log.Clear();
  workflow::Run(base::Context::Background(), Bootstrap(), tc);
  // The engine puts "stage apply: " before the stage's own message.
  EXPECT_EQ(tc.task.park_reason, fmt::format("stage apply: refusing to write the bootstrap marker through a "
                                             "symbolic link: mkdir {}/.ostrel: symbolic link not followed",
                                             dir.path()));
  EXPECT_THAT(fakes.log.Methods(), Not(Contains("trees.CommitAll")));
}

}  // namespace
}  // namespace ostrel::workflow
