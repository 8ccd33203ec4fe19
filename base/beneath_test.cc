/*
 * Runs the confined open against a real directory tree, and the bounded read against a short file
 * and an endless device. The fixture builds a directory with a secret beside it and links that
 * point in and out, then holds the directory's descriptor for its tests. The test of a kernel
 * without openat2 works in a forked child, which reports back through its exit status.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

#include "base/testsupport/temp.h"

namespace base {
namespace {

using testsupport::TempDir;

// A tree with every way out a committed link could offer, and ways that stay in.
class BeneathTest : public ::testing::Test {
 protected:
  // The links are made with raw targets and not checked for existence, so a dangling one such as
  // missing_then_up can be part of the tree. WriteFile returns an error that is true on failure,
  // hence ASSERT_FALSE.
  void SetUp() override {
    ASSERT_FALSE(testsupport::WriteFile(w_ + "/sub/f", "inside"));
    ASSERT_FALSE(testsupport::WriteFile(tmp_.path() + "/secret", "outside"));
    for (auto [target, name] : std::initializer_list<std::pair<std::string, std::string>>{
             {"/proc/self", "proc"},
             {"..", "up"},
             {tmp_.path() + "/secret", "abs_out"},
             {w_ + "/sub", "abs_in"},
             {"sub", "rel_in"},
             {"sub/f", "rel_file"},
             {"nope/../proc", "missing_then_up"},
             {"sub/../../secret", "rel_out"},
         }) {
      ASSERT_EQ(::symlink(target.c_str(), (w_ + "/" + name).c_str()), 0) << name;
    }
    Result<UniqueFd> d = OpenDirectory(w_);
    ASSERT_TRUE(d.ok()) << d.error().message();
    dir_ = std::move(*d);
  }

  // Passes on the first error from either step. The limit of 100 bytes is far above the contents
  // used here, so the text comes back whole.
  Result<std::string> Read(const std::string& rel, Links links) {
    Result<UniqueFd> fd = OpenBeneath(dir_.get(), rel, {.flags = O_RDONLY, .links = links}, "open", rel);
    if (!fd.ok()) return fd.error();
    return ReadUpTo(Context::Background(), fd->get(), 100, rel);
  }

  TempDir tmp_;
  // Relies on tmp_ being declared first: members are initialised in that order, so the temporary
  // directory exists before w is made in it.
  std::string w_ = [this] {
    std::string w = tmp_.path() + "/w";
    ::mkdir(w.c_str(), 0755);
    return w;
  }();
  UniqueFd dir_;
};

// Each row gives one path and link mode with the exact outcome. "../w/sub/f" would end up inside
// again, yet stepping above the directory on the way is enough to be refused. "missing_then_up"
// fails as not found because the walk stops at "nope" before it reaches the "..".
TEST_F(BeneathTest, ResolutionNeverLeavesTheDirectory) {
  struct Case {
    std::string rel;
    Links links;
    std::string want;  // the content, or the error's text
  } cases[] = {
      {"sub/f", Links::kBeneath, "inside"},
      {"rel_in/f", Links::kBeneath, "inside"},
      {"rel_file", Links::kBeneath, "inside"},
      {"sub/../sub/f", Links::kBeneath, "inside"},
      {"../w/sub/f", Links::kBeneath, "open ../w/sub/f: path escapes the directory"},
      {tmp_.path() + "/secret", Links::kBeneath, "open " + tmp_.path() + "/secret: path escapes the directory"},
      {"up/secret", Links::kBeneath, "open up/secret: path escapes the directory"},
      {"rel_out", Links::kBeneath, "open rel_out: path escapes the directory"},
      {"abs_out", Links::kBeneath, "open abs_out: path escapes the directory"},
      // Any absolute link is refused, even one that leads back inside.
      {"abs_in/f", Links::kBeneath, "open abs_in/f: path escapes the directory"},
      {"proc/environ", Links::kBeneath, "open proc/environ: path escapes the directory"},
      {"missing_then_up/environ", Links::kBeneath, "open missing_then_up/environ: no such file or directory"},
      {"nope", Links::kBeneath, "open nope: no such file or directory"},
      {"sub/f", Links::kNever, "inside"},
      {"rel_in/f", Links::kNever, "open rel_in/f: symbolic link not followed"},
      {"rel_file", Links::kNever, "open rel_file: symbolic link not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    Result<std::string> r = Read(c.rel, c.links);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
  // The table compares text only; these check that callers can also match the wrapped sentinel.
  EXPECT_TRUE(Is(Read("nope", Links::kBeneath).error(), ErrNotExist));
  EXPECT_TRUE(Is(Read("up/x", Links::kBeneath).error(), ErrEscapes));
  EXPECT_TRUE(Is(Read("rel_in/f", Links::kNever).error(), ErrSymlink));
}

// The first create goes through the link rel_in, so the file must appear in sub. The second aims
// above the directory, and the last check makes sure that the refused call left no file behind.
TEST_F(BeneathTest, CreatesOnlyBeneath) {
  Result<UniqueFd> made = OpenBeneath(dir_.get(), "rel_in/new", {.flags = O_WRONLY | O_CREAT | O_EXCL, .mode = 0600},
                                      "open", "new");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(::access((w_ + "/sub/new").c_str(), F_OK), 0);
  Result<UniqueFd> out =
      OpenBeneath(dir_.get(), "up/planted", {.flags = O_WRONLY | O_CREAT, .mode = 0600}, "open", "planted");
  EXPECT_TRUE(Is(out.error(), ErrEscapes));
  EXPECT_NE(::access((tmp_.path() + "/planted").c_str(), F_OK), 0);
}

// On a kernel without openat2 nothing is opened: no unconfined fallback.
TEST(OpenBeneathTest, FailsClosedWithoutOpenat2) {
  TempDir tmp;
  ASSERT_FALSE(testsupport::WriteFile(tmp.path() + "/f", "x"));
  // A seccomp filter cannot be removed once installed, so it goes into a child and leaves the
  // other tests alone. Exit status 0 means the expected error, 1 another outcome, 2 that the
  // filter could not be installed, 3 that the directory did not open.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child answers openat2 as an old kernel would.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The jump offsets 0 and 1 count instructions to skip: a match falls through to the ENOSYS
    // return, any other call skips it and is allowed.
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(2);
    }
    // This still works under the filter, as OpenDirectory uses plain open.
    Result<UniqueFd> dir = OpenDirectory(tmp.path());
    if (!dir.ok()) ::_exit(3);
    Result<UniqueFd> fd = OpenBeneath(dir->get(), "f", {.flags = O_RDONLY}, "open", "f");
    bool closed = !fd.ok() && Is(fd.error(), ErrNoConfinedOpen) &&
                  fd.error().message() == "open f: confined open unavailable: the kernel lacks openat2";
    ::_exit(closed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A result longer than max tells the caller that the file is too large: max 9 yields all 10 bytes,
// one over, while max 10 yields the same 10 and fits.
TEST(ReadUpToTest, StopsOneByteAfterTheLimitAndAtTheContextsEnd) {
  TempDir tmp;
  ASSERT_FALSE(testsupport::WriteFile(tmp.path() + "/f", "0123456789"));
  for (auto [max, want] : std::initializer_list<std::pair<int64_t, std::string>>{
           {20, "0123456789"}, {10, "0123456789"}, {9, "0123456789"}, {3, "0123"}, {0, "0"}}) {
    UniqueFd fd(::open((tmp.path() + "/f").c_str(), O_RDONLY | O_CLOEXEC));
    Result<std::string> r = ReadUpTo(Context::Background(), fd.get(), max, "f");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, want) << max;
  }
  // /dev/zero never ends: only the limit or the context stops it.
  UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  // The device reports no size, so the buffer starts at 4096 and doubles up to 1048576; the last
  // growth is cut to the single byte still wanted.
  EXPECT_EQ(ReadUpTo(Context::Background(), zero.get(), 1 << 20, "zero")->size(), (1u << 20) + 1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is checked before the first read, so the huge limit never leads to a huge buffer.
  EXPECT_TRUE(Is(ReadUpTo(ctx, zero.get(), int64_t{1} << 40, "zero").error(), ErrCanceled));
}

}  // namespace
}  // namespace base
