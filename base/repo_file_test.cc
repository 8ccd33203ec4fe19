#include "base/repo_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"
#include "base/testsupport/temp.h"

namespace base {
namespace {

using testsupport::TempDir;

TEST(ReadRepoFileTest, OneRuleForEveryRepositoryFile) {
  TempDir tmp;
  const std::string w = tmp.path() + "/wt";
  ASSERT_FALSE(testsupport::WriteFile(w + "/.ostrel/ok.go", "package gate\n"));
  ASSERT_FALSE(testsupport::WriteFile(w + "/.ostrel/max.go", std::string(16, 'x')));
  ASSERT_FALSE(testsupport::WriteFile(w + "/.ostrel/big.go", std::string(17, 'x')));
  ASSERT_FALSE(testsupport::WriteFile(w + "/real/gate.go", "package gate\n"));
  ASSERT_FALSE(testsupport::WriteFile(tmp.path() + "/secret", "TOKEN=hunter2"));
  ASSERT_EQ(::mkdir((w + "/.ostrel/dir.go").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((w + "/.ostrel/fifo.go").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (w + "/.ostrel/zero.go").c_str()), 0);
  ASSERT_EQ(::symlink((tmp.path() + "/secret").c_str(), (w + "/.ostrel/out.go").c_str()), 0);
  ASSERT_EQ(::symlink("ok.go", (w + "/.ostrel/in.go").c_str()), 0);
  ASSERT_EQ(::symlink("real", (w + "/linked").c_str()), 0);
  const std::string symlink = ": symbolic link not followed";
  struct Case {
    std::string rel, want;  // the content, or the error's text after the path
    bool unreadable;
  } cases[] = {
      {".ostrel/ok.go", "package gate\n", false},
      {".ostrel/max.go", std::string(16, 'x'), false},
      {".ostrel/big.go", ": file exceeds the limit of 16 bytes", true},
      {".ostrel/none.go", ": no such file or directory", false},
      {"absent/gate.go", ": no such file or directory", false},
      {".ostrel/dir.go", ": is a directory", true},
      {".ostrel/fifo.go", ": not a regular file", true},  // never opened: this would hang
      {".ostrel/zero.go", symlink, true},
      {".ostrel/out.go", symlink, true},
      {".ostrel/in.go", symlink, true},  // even a link that stays inside
      {"linked/gate.go", symlink, true},
      {"../secret", ": path escapes the directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    Result<std::string> r = ReadRepoFile(Context::Background(), w, c.rel, 16);
    if (r.ok()) {
      EXPECT_EQ(*r, c.want);
      continue;
    }
    const std::string msg = r.error().message();
    EXPECT_TRUE(msg.ends_with(Join(w, c.rel) + c.want)) << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos);
    EXPECT_EQ(Is(r.error(), ErrUnreadableRepoFile), c.unreadable);
    EXPECT_EQ(Is(r.error(), ErrNotExist), !c.unreadable);
  }
  EXPECT_TRUE(Is(ReadRepoFile(Context::Background(), tmp.path() + "/no-worktree", "x.go", 16).error(), ErrNotExist));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<std::string> ended = ReadRepoFile(ctx, w, ".ostrel/ok.go", 16);
  EXPECT_TRUE(Is(ended.error(), ErrCanceled));
  EXPECT_FALSE(Is(ended.error(), ErrUnreadableRepoFile));
}

}  // namespace
}  // namespace base
