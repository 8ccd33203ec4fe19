// libgit2 is mapped by the first call, not at start, and the calls then reach
// it: results, errors and the functions the objects convert to.
#include "internal/gitlib/gitlib.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/testsupport/git_repo.h"
#include "base/testsupport/temp.h"

namespace ostrel {
namespace {

bool Mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string text(std::istreambuf_iterator<char>(maps), {});
  return text.find("/libgit2.so") != std::string::npos;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

TEST(GitLibTest, LoadedByTheFirstCallAndForwarded) {
  // This binary links no libgit2: nothing has mapped it yet.
  ASSERT_FALSE(Mapped());
  ASSERT_GT(git_libgit2_init(), 0);
  EXPECT_TRUE(Mapped());
  EXPECT_EQ(git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0), 0);

  base::testsupport::TempDir plain;
  git_repository* raw = nullptr;
  EXPECT_EQ(git_repository_open_ext(&raw, plain.path().c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
            GIT_ENOTFOUND);
  ASSERT_NE(git_error_last(), nullptr);
  EXPECT_NE(std::string(git_error_last()->message).find("could not find repository"), std::string::npos)
      << git_error_last()->message;
  git_error_clear();

  base::testsupport::TempDir dir;
  ASSERT_TRUE(base::testsupport::RunGit(dir.path(), {"init", "-q"}).ok());
  ASSERT_EQ(git_repository_open_ext(&raw, dir.path().c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr), 0);
  // As a function pointer, as owners hold them.
  std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>> repo(raw);
  EXPECT_EQ(std::string(git_repository_workdir(repo.get())), dir.path() + "/");
  EXPECT_EQ(git_repository_head_unborn(repo.get()), 1);

  git_oid a{}, b{};
  b.id[0] = 1;
  EXPECT_EQ(git_oid_equal(&a, &a), 1);
  EXPECT_EQ(git_oid_equal(&a, &b), 0);
  EXPECT_STREQ(git_oid_tostr_s(&b), "0100000000000000000000000000000000000000");
}

}  // namespace
}  // namespace ostrel
