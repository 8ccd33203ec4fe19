#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include "base/testsupport/temp.h"

namespace base {
namespace {

using testsupport::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  if (d) ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PathErrorTest, TextsAndSentinelsAsGo) {
  struct Case {
    int err;
    bool not_exist, exist;
    std::string text;
  } cases[] = {
      {ENOENT, true, false, "open /x: no such file or directory"},
      {EEXIST, false, true, "open /x: file exists"},
      {ENOTEMPTY, false, true, "open /x: directory not empty"},
      {EACCES, false, false, "open /x: permission denied"},
  };
  for (const Case& c : cases) {
    Error err = PathError("open", "/x", c.err);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(Is(err, ErrNotExist), c.not_exist) << c.text;
    EXPECT_EQ(Is(err, ErrExist), c.exist) << c.text;
  }
  Error link = LinkError("rename", "/a", "/b", ENOENT);
  EXPECT_EQ(link.message(), "rename /a /b: no such file or directory");
  EXPECT_TRUE(Is(link, ErrNotExist));
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
}

TEST(FileTest, ReadAndWriteWholeFiles) {
  TempDir tmp;
  const std::string path = tmp.path() + "/f";
  const mode_t old_mask = ::umask(022);
  ASSERT_FALSE(WriteFile(path, "first, longer", 0640));
  ::umask(old_mask);
  ASSERT_FALSE(WriteFile(path, "second", 0600));  // truncates, keeps the mode it was made with
  EXPECT_EQ(ReadFile(path).value(), "second");
  EXPECT_EQ(ModeOf(path) & 0777, 0640u);

  Result<std::string> missing = ReadFile(tmp.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + tmp.path() + "/none: no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  EXPECT_EQ(WriteFile(tmp.path() + "/no/dir/f", "x", 0644).message(),
            "open " + tmp.path() + "/no/dir/f: no such file or directory");
  EXPECT_TRUE(Is(ModTime(tmp.path() + "/none").error(), ErrNotExist));
  Result<std::chrono::system_clock::time_point> mtime = ModTime(path);
  ASSERT_TRUE(mtime.ok());
  EXPECT_LT(std::chrono::system_clock::now() - *mtime, std::chrono::hours(1));
}

TEST(FileTest, AtomicWriteReplacesLinksAndLeavesNoTemporaryFile) {
  TempDir tmp, other;
  const std::string outside = other.path() + "/target";
  ASSERT_FALSE(WriteFile(outside, "untouched", 0644));
  const std::string path = tmp.path() + "/cache";
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);

  const mode_t old_mask = ::umask(077);
  Error err = WriteFileAtomic(path, "new", 0644);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(outside).value(), "untouched");
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_TRUE(S_ISREG(ModeOf(path)));
  EXPECT_EQ(ModeOf(path) & 07777, 0644u);  // exact, whatever the umask
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"cache"});

  // A directory in the way fails the rename; the temporary file goes.
  ASSERT_EQ(::mkdir((tmp.path() + "/dir").c_str(), 0755), 0);
  Error busy = WriteFileAtomic(tmp.path() + "/dir", "x", 0600);
  EXPECT_TRUE(busy.message().starts_with("rename " + tmp.path() + "/dir.")) << busy.message();
  EXPECT_TRUE(busy.message().ends_with(".tmp " + tmp.path() + "/dir: is a directory")) << busy.message();
  EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{"cache", "dir"}));

  EXPECT_TRUE(Is(WriteFileAtomic(tmp.path() + "/none/f", "x", 0600), ErrNotExist));
}

TEST(FileTest, MkdirAllAndTemporaryNames) {
  TempDir tmp;
  const std::string deep = tmp.path() + "/a/b/c";
  ASSERT_FALSE(MkdirAll(deep, 0750));
  EXPECT_TRUE(S_ISDIR(ModeOf(deep)));
  EXPECT_FALSE(MkdirAll(deep, 0750));
  EXPECT_FALSE(MkdirAll(tmp.path() + "/a/./b//", 0750));
  // As Go, element by element: ".." is made through, not cleaned away.
  ASSERT_FALSE(MkdirAll(tmp.path() + "/up/../over", 0750));
  EXPECT_TRUE(S_ISDIR(ModeOf(tmp.path() + "/up")));
  EXPECT_TRUE(S_ISDIR(ModeOf(tmp.path() + "/over")));

  ASSERT_FALSE(WriteFile(tmp.path() + "/file", "", 0644));
  EXPECT_EQ(MkdirAll(tmp.path() + "/file", 0755).message(), "mkdir " + tmp.path() + "/file: not a directory");
  EXPECT_EQ(MkdirAll(tmp.path() + "/file/sub", 0755).message(),
            "mkdir " + tmp.path() + "/file: not a directory");
  EXPECT_EQ(MkdirAll(tmp.path() + "/file/../sub", 0755).message(),
            "mkdir " + tmp.path() + "/file: not a directory");

  Result<std::string> made = MkdirTemp(tmp.path(), "pre-");
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made->starts_with(tmp.path() + "/pre-"));
  EXPECT_EQ(ModeOf(*made) & 0777, 0700u);

  UniqueFd dir(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  Result<TempFile> a = CreateTempAt(dir.get(), tmp.path(), "x.", ".log");
  Result<TempFile> b = CreateTempAt(dir.get(), tmp.path(), "x.", ".log");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->name, b->name);
  EXPECT_TRUE(a->name.starts_with("x.") && a->name.ends_with(".log")) << a->name;
  EXPECT_EQ(ModeOf(tmp.path() + "/" + a->name) & 0777, 0600u);

  EXPECT_FALSE(Rename(tmp.path() + "/" + a->name, tmp.path() + "/moved"));
  Error gone = Rename(tmp.path() + "/" + a->name, tmp.path() + "/moved");
  EXPECT_EQ(gone.message(), "rename " + tmp.path() + "/" + a->name + " " + tmp.path() + "/moved: no such file or directory");
  EXPECT_TRUE(Is(gone, ErrNotExist));
}

}  // namespace
}  // namespace base
