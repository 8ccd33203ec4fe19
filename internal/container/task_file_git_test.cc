// A task file that a repository committed is no task file: the worker's
// subscription is not the repository's to choose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/testsupport/git_repo.h"
#include "base/testsupport/temp.h"
#include "internal/container/container.h"

namespace ostrel::container {
namespace {

using ::testing::HasSubstr;

TEST(BootTaskIDTest, ATaskFileTheGitIndexTracksIsNoTaskFile) {
  const std::string tracked =
      R"("level":"WARN","msg":"task.json tracked by the worktree's git index  --  falling back to shared queue subscription")";
  const std::string unreadable =
      R"("level":"WARN","msg":"cannot tell whether the worktree's git index tracks task.json  --  falling back to shared )"
      R"(queue subscription","err":"read index: )";
  using Git = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    Git git;                                     // run in the mount after the task file is written
    std::function<void(const std::string&)> then;  // more set-up; may be empty
    std::optional<std::int64_t> want;
    std::string warning;  // empty: none
  };
  const Git init = {{"init", "-q"}};
  const Git commit = {{"init", "-q"}, {"add", "task.json"}, {"-c", "user.name=t", "-c", "user.email=t@x", "commit", "-qm", "t"}};
  const Case cases[] = {
      {"no repository", {}, nullptr, 42, ""},
      {"untracked in a repository", init, nullptr, 42, ""},
      {"committed", commit, nullptr, std::nullopt, tracked},
      {"staged only", {{"init", "-q"}, {"add", "task.json"}}, nullptr, std::nullopt, tracked},
      // Removed from the index, left in the worktree: whoever prepared the
      // mount may have written it.
      {"committed, then removed from the index", {commit[0], commit[1], commit[2], {"rm", "-q", "--cached", "task.json"}},
       nullptr, 42, ""},
      {"an index that cannot be read", init,
       [](const std::string& dir) { ASSERT_FALSE(base::testsupport::WriteFile(dir + "/.git/index", "not an index")); },
       std::nullopt, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testsupport::TempDir mount;
    ASSERT_FALSE(base::testsupport::WriteFile(mount.path() + "/task.json", R"({"id": 42})"));
    for (const std::vector<std::string>& args : c.git) {
      base::Result<std::string> out = base::testsupport::RunGit(mount.path(), args);
      ASSERT_TRUE(out.ok()) << out.error().message();
    }
    if (c.then) c.then(mount.path());
    std::string log;
    std::optional<std::int64_t> id =
        BootTaskID(mount.path(), base::Logger::JSON({.sink = [&](std::string_view line) { log += line; }}));
    EXPECT_EQ(id, c.want);
    if (c.warning.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, HasSubstr(c.warning));
    }
  }
}

}  // namespace
}  // namespace ostrel::container
