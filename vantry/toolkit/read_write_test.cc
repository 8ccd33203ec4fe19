#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vantry/toolkit/tools.h"
#include "vantry/toolkit/toolkit_test_util.h"

namespace vantry::toolkit {
namespace {

using testing::Call;
using testing::ReadFile;
using testing::Write;

std::string Lines(int n, bool final_lf) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += "line" + std::to_string(i);
    if (i < n || final_lf) s += '\n';
  }
  return s;
}

class ReadWriteTest : public ::testing::Test {
 protected:
  base::testsupport::TempDir tmp_;
  std::string w_ = tmp_.path();
  std::shared_ptr<ReadTracker> tracker_ = NewReadTracker();
  std::shared_ptr<MutationQueue> queue_ = NewMutationQueue();
  Tool read_ = NewReadTool(w_, tracker_);
  Tool write_ = NewWriteTool(w_, queue_, tracker_);
};

TEST_F(ReadWriteTest, ReadRanges) {
  Write(w_ + "/three", "a\nb\nc\n");
  Write(w_ + "/thousand", Lines(1000, false));
  Write(w_ + "/empty", "");
  Write(w_ + "/full2000", Lines(2000, true));
  Write(w_ + "/long", std::string(60000, 'x'));
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"path":"three"})", "a\nb\nc\n"},
      {R"({"path":"@three"})", "a\nb\nc\n"},
      {R"({"file":"three","path":"  "})", "a\nb\nc\n"},
      {R"({"path":"thousand"})", Lines(400, false) + "\n\n[600 more lines in file. Use offset=401 to continue.]"},
      {R"({"path":"thousand","offset":0,"limit":2})", "line1\nline2\n\n[998 more lines in file. Use offset=3 to continue.]"},
      {R"({"path":"thousand","offset":999,"limit":9223372036854775807})", "line999\nline1000"},
      {R"({"path":"empty"})", ""},
      {R"({"path":"empty","offset":2})", "offset 2 exceeds file length (1 lines)"},
      {R"({"path":"thousand","offset":9223372036854775807})",
       "offset 9223372036854775807 exceeds file length (1000 lines)"},
      {R"({"path":"full2000","full":true})",
       Lines(2000, false) + "\n\n[showing lines 1-2000 of 2001. Use offset=2001 to continue.]"},
      {R"({"path":"long"})",
       "[line 1 is 58.6KB, exceeding the 50.0KB output limit. Use shell: sed -n '1p' long | head -c 51200]"},
      {R"({"path":"  "})", "path is required (file is accepted as an alias)"},
      {R"({"offset":-1})", "offset must be >= 0"},
      {R"({"limit":-1})", "limit must be >= 0"},
      {R"({"path":"/etc/hosts"})",
       "path escapes working directory; for Go dependencies, use shell with `go env GOMODCACHE` and inspect the "
       "resolved module path"},
      {R"({"path":"."})", "path is a directory, not a file"},
      {R"({"path":1})",
       "invalid parameters: json: cannot unmarshal number into Go struct field ReadParams.path of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Call(read_, c.args).content, c.want);
  }
  Result r = Call(read_, R"({"path":"thousand","offset":401,"limit":400})");
  EXPECT_EQ(r.content, Lines(800, false).substr(Lines(400, true).size()) +
                           "\n\n[200 more lines in file. Use offset=801 to continue.]");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(Call(read_, R"({"path":"  "})").error_kind, "invalid_arguments");
  EXPECT_EQ(Call(read_, R"({"path":"../x"})").error_kind, "sandbox_escape");
  EXPECT_NE(Call(read_, R"({"path":"missing"})").content.find("error stating file: stat " + w_ + "/missing: no such"),
            std::string::npos);
}

TEST_F(ReadWriteTest, ReadRefusesWhatIsNotASmallRegularTextFile) {
  Write(w_ + "/bin", "ok\xff\xfe");
  Result bin = Call(read_, R"({"path":"bin"})");
  EXPECT_EQ(bin.content, "file appears to be binary");
  EXPECT_FALSE(tracker_->CheckRead(w_, "bin"));  // counted as read all the same

  Write(w_ + "/big", "");
  ASSERT_EQ(::truncate((w_ + "/big").c_str(), 6 << 20), 0);
  EXPECT_EQ(Call(read_, R"({"path":"big"})").content, "file too large (6.0MB > 5.0MB)");

  // A FIFO, directly or through a link, is refused without being opened for reading.
  ASSERT_EQ(::mkfifo((w_ + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("fifo", (w_ + "/to_fifo").c_str()), 0);
  EXPECT_EQ(Call(read_, R"({"path":"fifo"})").content, "path is not a regular file");
  EXPECT_EQ(Call(read_, R"({"path":"to_fifo"})").content, "path is not a regular file");
  EXPECT_EQ(Call(read_, R"({"path":"/dev/zero"})").error_kind, "sandbox_escape");

  // A committed link to the worker's own /proc entry does not leak its environment.
  ASSERT_EQ(::symlink("/proc/self", (w_ + "/lnk").c_str()), 0);
  Result leak = Call(read_, R"({"path":"lnk/environ"})");
  EXPECT_EQ(leak.error_kind, "sandbox_escape");
  EXPECT_EQ(tracker_->CheckRead(w_, "lnk/environ").message().substr(0, 5), "file ");
}

TEST_F(ReadWriteTest, WriteRules) {
  Result created = Call(write_, R"({"path":"a/b/new.txt","content":"hello"})");
  EXPECT_EQ(created.content, "wrote 5 bytes to " + w_ + "/a/b/new.txt");
  ASSERT_TRUE(created.details.has_value());
  EXPECT_EQ(created.details->new_content, "hello");
  EXPECT_EQ(testing::Mode(w_ + "/a/b/new.txt"), 0644u);
  EXPECT_EQ(testing::Mode(w_ + "/a/b"), 0755u);

  // Created but not read: a second write needs a read first, even with overwrite.
  EXPECT_EQ(Call(write_, R"({"path":"a/b/new.txt","content":"x","overwrite":true})").content,
            "file \"a/b/new.txt\" has not been read in this session - use the read tool first to read the file "
            "before writing or editing it");
  Call(read_, R"({"path":"a/b/new.txt"})");
  EXPECT_EQ(Call(write_, R"({"path":"a/b/new.txt","content":"x"})").content,
            "file \"" + w_ + "/a/b/new.txt\" already exists - set overwrite to true to replace it, or use the edit "
            "tool for partial changes");
  Result replaced = Call(write_, R"({"path":"./a/b/new.txt","content":"x","overwrite":true})");
  EXPECT_FALSE(replaced.is_error) << replaced.content;
  EXPECT_EQ(replaced.details->old_content, "hello");
  EXPECT_EQ(ReadFile(w_ + "/a/b/new.txt"), "x");

  EXPECT_EQ(Call(write_, R"({"path":"e","content":""})").content, "wrote 0 bytes to " + w_ + "/e");
  EXPECT_EQ(Call(write_, R"({"path":"nocontent"})").content, "wrote 0 bytes to " + w_ + "/nocontent");
  Result escape = Call(write_, R"({"path":"../x","content":"x"})");
  EXPECT_EQ(escape.content, "path escapes working directory");
  EXPECT_EQ(escape.error_kind, "");
  // The working directory itself: no temporary file is made beside it, outside.
  EXPECT_EQ(Call(write_, R"({"content":"x"})").content, "error writing file: open " + w_ + ": is a directory");

  std::string max(maxWriteBytes, 'a');
  EXPECT_EQ(Call(write_, R"({"path":"max","content":")" + max + "\"}").content,
            "wrote 5242880 bytes to " + w_ + "/max");
  EXPECT_EQ(Call(write_, R"({"path":"max2","content":")" + max + "b\"}").content, "content too large (5.0MB > 5.0MB)");
}

// A NUL byte cannot be part of a file name: a path holding one fails, as
// the system refuses it, rather than acting on the name before the NUL (a
// write to "spec.go\0x" must not create or change spec.go behind the checks
// made on the path as given).
TEST_F(ReadWriteTest, PathsWithANulByteFail) {
  Write(w_ + "/f", "old\n");
  const std::string shown = w_ + std::string("/f\0x", 4);
  Result r = Call(read_, R"({"path":"f\u0000x"})");
  EXPECT_EQ(r.content, "error stating file: stat " + shown + ": invalid argument");
  EXPECT_TRUE(r.is_error);
  r = Call(write_, R"({"path":"n\u0000x","content":"new"})");
  EXPECT_EQ(r.content, "error writing file: open " + w_ + std::string("/n\0x", 4) + ": invalid argument");
  EXPECT_NE(::access((w_ + "/n").c_str(), F_OK), 0);
  tracker_->MarkRead(w_, std::string("f\0x", 3));
  r = Call(write_, R"({"path":"f\u0000x","content":"new","overwrite":true})");
  EXPECT_TRUE(r.is_error);
  Tool edit = NewEditTool(w_, queue_, tracker_);
  r = Call(edit, R"({"path":"f\u0000x","edits":[{"old_text":"old","new_text":"new"}]})");
  EXPECT_EQ(r.content, "error stating file: stat " + shown + ": invalid argument");
  EXPECT_EQ(ReadFile(w_ + "/f"), "old\n");
  // Nor does the part before the NUL lead through a link.
  ASSERT_EQ(::symlink("f", (w_ + "/lnk").c_str()), 0);
  tracker_->MarkRead(w_, std::string("lnk\0x", 5));
  EXPECT_TRUE(Call(write_, R"({"path":"lnk\u0000x","content":"new","overwrite":true})").is_error);
  EXPECT_EQ(ReadFile(w_ + "/f"), "old\n");
  EXPECT_EQ(Call(NewFindTool(w_), R"({"path":"\u0000x"})").content,
            "error accessing path: stat " + w_ + std::string("/\0x", 3) + ": invalid argument");
}

// A name too long for the system lies inside all the same: it fails as the
// system fails it, not as an escape.
TEST_F(ReadWriteTest, NameTooLongIsNoEscape) {
  const std::string name(300, 'n');
  const std::string args = R"({"path":")" + name + R"(","content":"x"})";
  Result r = Call(read_, args);
  EXPECT_EQ(r.content, "error stating file: stat " + w_ + "/" + name + ": file name too long");
  EXPECT_EQ(r.error_kind, "");
  EXPECT_EQ(Call(NewFindTool(w_), args).content,
            "error accessing path: stat " + w_ + "/" + name + ": file name too long");
  r = Call(write_, args);
  EXPECT_TRUE(r.is_error);
  EXPECT_NE(r.content, "path escapes working directory");
}

TEST_F(ReadWriteTest, WriteKeepsModeAndWritesThroughConfinedLinks) {
  Write(w_ + "/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((w_ + "/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("run.sh", (w_ + "/link.sh").c_str()), 0);
  Call(read_, R"({"path":"link.sh"})");
  Result r = Call(write_, R"({"path":"link.sh","content":"echo hi\n","overwrite":true})");
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(ReadFile(w_ + "/run.sh"), "echo hi\n");
  EXPECT_EQ(testing::Mode(w_ + "/run.sh"), 0755u);
  struct stat st;
  ASSERT_EQ(::lstat((w_ + "/link.sh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A link out of the tree, even a dangling one, is refused.
  base::testsupport::TempDir other;
  ASSERT_EQ(::symlink((other.path() + "/planted").c_str(), (w_ + "/out").c_str()), 0);
  EXPECT_EQ(Call(write_, R"({"path":"out","content":"x"})").content, "path escapes working directory");
  EXPECT_NE(::access((other.path() + "/planted").c_str(), F_OK), 0);
}

// Links whose targets pass through a missing component: "nope/.." climbs
// back to where a second link leads out of the tree. The resolver and the
// confined open both keep the tools inside.
TEST_F(ReadWriteTest, LinksThroughAMissingComponentStayInside) {
  base::testsupport::TempDir outside;
  ASSERT_EQ(::symlink("/proc/self", (w_ + "/lnkB").c_str()), 0);
  ASSERT_EQ(::symlink("nope/../lnkB", (w_ + "/lnkA").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (w_ + "/outdir").c_str()), 0);
  ASSERT_EQ(::symlink("x/../outdir", (w_ + "/odl").c_str()), 0);

  Result leak = Call(read_, R"({"path":"lnkA/environ"})");
  EXPECT_EQ(leak.error_kind, "sandbox_escape") << leak.content;
  EXPECT_EQ(leak.content.find("PATH="), std::string::npos);

  for (const char* path : {"odl/planted", "odl/new/planted", "lnkA/planted"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Call(write_, R"({"path":")" + std::string(path) + R"(","content":"x"})").content,
              "path escapes working directory");
  }
  EXPECT_NE(::access((outside.path() + "/planted").c_str(), F_OK), 0);
  EXPECT_NE(::access((outside.path() + "/new").c_str(), F_OK), 0);
  EXPECT_NE(::access((w_ + "/x").c_str(), F_OK), 0);
}

// A link inside the tree that stays inside works for both tools; an absolute
// one that leads back inside is followed by the resolver, so it works too.
TEST_F(ReadWriteTest, DirectoryLinksInsideTheTree) {
  ASSERT_EQ(::mkdir((w_ + "/pkg").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("pkg", (w_ + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink((w_ + "/pkg").c_str(), (w_ + "/abs").c_str()), 0);
  Result made = Call(write_, R"({"path":"rel/sub/a.go","content":"package pkg\n"})");
  EXPECT_EQ(made.content, "wrote 12 bytes to " + w_ + "/rel/sub/a.go");
  EXPECT_EQ(ReadFile(w_ + "/pkg/sub/a.go"), "package pkg\n");
  EXPECT_EQ(Call(read_, R"({"path":"abs/sub/a.go"})").content, "package pkg\n");
  EXPECT_FALSE(Call(write_, R"({"path":"abs/b.go","content":"x"})").is_error);
  EXPECT_EQ(ReadFile(w_ + "/pkg/b.go"), "x");
}

}  // namespace
}  // namespace vantry::toolkit
