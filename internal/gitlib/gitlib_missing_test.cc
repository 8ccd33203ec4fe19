// A libgit2 that cannot be loaded: every git operation fails as an error with
// the loader's reason, and nothing crashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/testsupport/git_repo.h"
#include "base/testsupport/temp.h"
#include "internal/container/container.h"
#include "internal/gitlib/gitlib.h"
#include "internal/worktree/worktree.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kReason[] =
    "git: cannot load libgit2: libostrel-no-such-git.so.0: cannot open shared object file: No such file or directory";

class GitLibMissingTest : public ::testing::Test {
 protected:
  void SetUp() override { gitlib::SetLibraryNameForTesting("libostrel-no-such-git.so.0"); }
};

TEST_F(GitLibMissingTest, CallsFailWithTheReason) {
  EXPECT_EQ(git_libgit2_init(), GIT_ERROR);
  EXPECT_EQ(git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0), GIT_ERROR);
  ASSERT_NE(git_error_last(), nullptr);
  EXPECT_STREQ(git_error_last()->message, kReason);
  git_error_clear();
  EXPECT_STREQ(git_error_last()->message, kReason);

  git_repository* repo = nullptr;
  EXPECT_EQ(git_repository_open_ext(&repo, "/", 0, nullptr), GIT_ERROR);
  EXPECT_EQ(repo, nullptr);
  EXPECT_EQ(git_repository_workdir(repo), nullptr);
  EXPECT_EQ(git_index_entrycount(nullptr), 0u);
  git_repository_free(repo);
  git_buf buf = GIT_BUF_INIT;
  git_buf_dispose(&buf);
}

TEST_F(GitLibMissingTest, OperationsReportIt) {
  base::testsupport::TempDir mount;
  ASSERT_TRUE(base::testsupport::RunGit(mount.path(), {"init", "-q"}).ok());

  base::Result<std::vector<worktree::ConfigEntry>> settings = worktree::PushSettings(mount.path(), "main");
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().message(), kReason);

  // A task file whose tracking cannot be told is not trusted; without one,
  // the library is not needed.
  std::string log;
  auto logger = base::Logger::JSON({.sink = [&](std::string_view line) { log += line; }});
  EXPECT_EQ(container::BootTaskID(mount.path(), logger), std::nullopt);
  ASSERT_FALSE(base::testsupport::WriteFile(mount.path() + "/task.json", R"({"id": 42})"));
  EXPECT_EQ(container::BootTaskID(mount.path(), logger), std::nullopt);
  EXPECT_THAT(log, HasSubstr(std::string("cannot tell whether the worktree's git index tracks task.json")));
  EXPECT_THAT(log, HasSubstr(std::string(R"("err":"open repository: )") + kReason));
}

}  // namespace
}  // namespace ostrel
