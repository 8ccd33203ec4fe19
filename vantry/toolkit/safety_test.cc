/*
 * Exercises path resolution, confinement, the read tracker, the mutation queue, truncation and the
 * confined file functions. Tables cover what the text of a path decides; where links matter, real
 * trees are built in a temporary directory. The swap test takes its Confined values first and
 * changes the tree afterwards, to show that the file functions do not rely on the earlier check
 * alone. The queue is tested by threads whose counters would show an overlap, and the counted
 * truncation forms by comparing them with the whole-text forms on random texts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/beneath.h"
#include "vantry/toolkit/safety.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/toolkit_test_util.h"

namespace vantry::toolkit {
namespace {

using testing::ReadFile;
using testing::Write;

// Pins the order of the steps: one "@" is removed, then an absolute path replaces cwd, then the
// result is cleaned. An empty path gives cwd itself, and "~" is an ordinary name.
TEST(ResolvePathTest, Table) {
  struct Case {
    std::string cwd, path, want;
  } cases[] = {
      {"/w", "@src/a.c", "/w/src/a.c"}, {"/w", "@@x", "/w/@x"},       {"/w", "/etc/../x", "/x"},
      {"/w", "", "/w"},                 {"/w/", "a//b/./c", "/w/a/b/c"}, {"", "a/../b", "b"},
      {"/w", "~/x", "/w/~/x"},          {"/w", "@/abs", "/abs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd + " " + c.path);
    EXPECT_EQ(resolvePath(c.cwd, c.path), c.want);
  }
}

// No tree is made for these, so the answers rest on the text of the paths. "/wx" shares its first
// letters with "/w" but does not lie below it.
TEST(IsConfinedTest, LexicalCases) {
  struct Case {
    std::string target;
    bool want;
  } cases[] = {
      {"/etc/hosts", false},      {resolvePath("/w", "../x"), false}, {resolvePath("/w", "a/../../x"), false},
      {resolvePath("/w", "a/../b"), true}, {"/w/..data", false},       {"/w/a/..data", true},
      {"/w", true},               {"/wx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(isConfined("/w", c.target), c.want);
  }
  // An empty base stands for "/", so this file lies inside.
  EXPECT_TRUE(isConfined("", "/etc/hosts"));
}

// A committed link must not open the way out of the tree, whatever it points at.
TEST(IsConfinedTest, SymbolicLinksAreResolved) {
  base::testsupport::TempDir tmp;
  const std::string w = tmp.path() + "/w";
  ASSERT_EQ(::mkdir(w.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((w + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/proc/self", (w + "/proc").c_str()), 0);
  ASSERT_EQ(::symlink("..", (w + "/up").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (w + "/outside").c_str()), 0);
  // The target does not exist yet, but a write through the link would create it outside, so the
  // link must be refused all the same.
  ASSERT_EQ(::symlink((tmp.path() + "/not-yet").c_str(), (w + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (w + "/inner").c_str()), 0);
  // Points to itself: realPathLoose gives up with ELOOP, and confine turns that into a refusal.
  ASSERT_EQ(::symlink("loop", (w + "/loop").c_str()), 0);
  ASSERT_EQ(::symlink(w.c_str(), (tmp.path() + "/wlink").c_str()), 0);
  // Read as text this stays inside w. Once ".." has climbed out of the missing name, however, proc
  // is an existing link again and leads to /proc/self.
  ASSERT_EQ(::symlink("nope/../proc", (w + "/missing_then_up").c_str()), 0);
  ASSERT_EQ(::symlink("x/y/../../outside", (w + "/deep_missing_then_up").c_str()), 0);
  // The counterpart: the same detour through a missing name, but ending at a directory inside,
  // must still be accepted.
  ASSERT_EQ(::symlink("nope/../sub", (w + "/missing_then_in").c_str()), 0);

  struct Case {
    std::string target;
    bool want;
  } cases[] = {
      {w + "/proc/environ", false},
      {w + "/up/x", false},
      {w + "/outside/new", false},
      {w + "/dangling", false},
      {w + "/inner/new/file", true},
      {w + "/loop/x", false},
      {w + "/missing/a/b", true},
      {w + "/missing_then_up/environ", false},
      {w + "/deep_missing_then_up/x", false},
      {w + "/missing_then_in/f", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(isConfined(w, c.target), c.want);
  }
  // The working directory reached through a link is still itself.
  EXPECT_TRUE(isConfined(tmp.path() + "/wlink", tmp.path() + "/wlink/sub"));
  std::optional<Confined> inner = confine(w, w + "/inner/f");
  ASSERT_TRUE(inner.has_value());
  // Both fields name the link's target, so later opens go to sub/f and not through inner.
  EXPECT_EQ(inner->real, w + "/sub/f");
  EXPECT_EQ(inner->rel, "sub/f");
}

TEST(ReadTrackerTest, MarksResolvedPaths) {
  ReadTracker t;
  t.MarkRead("/w", "x");
  for (const char* p : {"./x", "@x", "/w/x", "sub/../x"}) {
    SCOPED_TRACE(p);
    // A false error means success: each spelling resolves to the marked /w/x.
    EXPECT_FALSE(t.CheckRead("/w", p));
  }
  EXPECT_EQ(t.CheckRead("/w", "dir/y\"z").message(),
            "file \"dir/y\\\"z\" has not been read in this session - use the read tool first to read the file "
            "before writing or editing it");
}

// Thread 0 plays the shell, the odd threads share /w/a and the other even ones have a path of
// their own. The counters are raised only while a lock is held, so a value other than 0 found
// there proves an overlap.
TEST(MutationQueueTest, OnePathAtATimeAndShellExcludesAll) {
  MutationQueue q;
  std::atomic<int> on_a{0}, writers{0}, shell{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 300; ++n) {
        if (i == 0) {
          q.GlobalLock();
          if (shell.fetch_add(1) != 0 || writers.load() != 0) bad = true;
          shell.fetch_sub(1);
          q.GlobalUnlock();
          continue;
        }
        std::string path = i % 2 ? "/w/a" : "/w/b" + std::to_string(i);
        MutationQueue::Lease lease = q.Acquire(path);
        writers.fetch_add(1);
        if (shell.load() != 0) bad = true;
        // fetch_add gives the value before the addition, so anything but 0 means that another
        // thread is inside the same path.
        if (path == "/w/a" && on_a.fetch_add(1) != 0) bad = true;
        if (path == "/w/a") on_a.fetch_sub(1);
        writers.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  // With every lease gone, each path's count has reached 0 and its entry must have been erased.
  EXPECT_EQ(q.PathsInUse(), 0u);
}

TEST(TruncateTest, HeadAndTail) {
  // Three lines by count: "a", "b" and the empty piece at the end. The limit of 2 cuts only that
  // last one, so the text loses a mere line feed and is still marked as truncated.
  TruncationResult h = TruncateHeadRaw("a\nb\n", 2, 100);
  EXPECT_EQ(h.original_line, 3);
  EXPECT_TRUE(h.truncated);
  EXPECT_EQ(h.content, "a\nb");
  EXPECT_EQ(h.output_lines, 2);

  // The first line takes 5 bytes with its line feed, and "bb" would make 7 of the 6 allowed. The
  // notice says 4B because the line feed is removed from what is kept.
  EXPECT_EQ(TruncateHead("aaaa\nbb", 10, 6).content, "aaaa\n\n[truncated: showing 1/2 lines, 4B/7B]");
  // A line is never split: when the first one alone exceeds the limit, nothing is kept.
  TruncationResult first_too_long = TruncateHeadRaw("abcdef\nx", 10, 3);
  EXPECT_EQ(first_too_long.content, "");
  EXPECT_EQ(first_too_long.output_lines, 0);
  EXPECT_EQ(TruncateHeadRaw("", 1, 1).original_line, 0);

  std::string out;
  for (int i = 1; i <= 2000; ++i) out += "l" + std::to_string(i) + "\n";
  // 2000 line feeds make 2001 lines. The empty piece at the end uses one of the 2000 allowed, so
  // just l1 is lost and the kept text begins at l2.
  TruncationResult t = TruncateTail(out, 2000, 51200);
  EXPECT_EQ(t.original_line, 2001);
  ASSERT_TRUE(t.content.starts_with("[truncated: showing last 2000/2001 lines, "));
  EXPECT_TRUE(t.content.ends_with("\n\nl2\nl3") == false);
  EXPECT_NE(t.content.find("\n\nl2\n"), std::string::npos);
  EXPECT_TRUE(t.content.ends_with("l2000\n"));

  EXPECT_EQ(TruncateTail("x\nabcdef", 10, 3).content, "[truncated: showing last 0/2 lines, 0B/8B]\n\n");
  EXPECT_EQ(TruncateTail("short", 10, 10).content, "short");
}

// The bounded forms that streams use agree with the whole-text forms.
TEST(TruncateTest, CountedFormsAgreeWithWholeText) {
  // The fixed seed gives the same texts in every run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    int len = static_cast<int>(gen() % 60);
    // With only three characters to draw from, about a third are line feeds, which makes short and
    // empty lines common.
    for (int i = 0; i < len; ++i) s += "ab\n"[gen() % 3];
    int64_t lines = 1 + gen() % 8, bytes = gen() % 30;
    SCOPED_TRACE(::testing::Message() << '"' << s << "\" " << lines << " " << bytes);
    TruncationResult whole = TruncateHeadRaw(s, lines, bytes);
    // One byte beyond the limit is all the counted form needs to see that a line does not fit; the
    // totals still come from the whole text.
    TruncationResult part = truncateHeadCounted(std::string_view(s).substr(0, std::min<size_t>(s.size(), bytes + 1)),
                                                static_cast<int64_t>(s.size()), countLines(s), lines, bytes);
    EXPECT_EQ(whole.content, part.content);
    EXPECT_EQ(whole.output_lines, part.output_lines);
    TruncationResult tail = TruncateTail(s, lines, bytes);
    std::string_view suffix = std::string_view(s).substr(s.size() - std::min<size_t>(s.size(), bytes + 1));
    TruncationResult tail_part =
        truncateTailCounted(suffix, static_cast<int64_t>(s.size()), countLines(s), lines, bytes);
    EXPECT_EQ(tail.content, tail_part.content);
  }
}

TEST(FormatSizeTest, Table) {
  std::pair<int64_t, const char*> cases[] = {{0, "0B"},           {1023, "1023B"},      {1024, "1.0KB"},
                                             {51200, "50.0KB"},   {1048575, "1024.0KB"}, {5242880, "5.0MB"},
                                             {6291456, "6.0MB"}};
  for (auto [n, want] : cases) EXPECT_EQ(FormatSize(n), want) << n;
}

TEST(WriteFileAtomicTest, ReplacesWholeWithModeAndLeavesNoTemporary) {
  base::testsupport::TempDir tmp;
  const std::string p = tmp.path() + "/d/notes.txt";
  // Neither d nor the file exists yet: confine takes them as written, and the write makes the
  // directory.
  const Confined c = confine(tmp.path(), p).value();
  ASSERT_FALSE(writeFileAtomic(c, "one", 0600));
  EXPECT_EQ(ReadFile(p), "one");
  EXPECT_EQ(testing::Mode(p), 0600u);
  // The mode comes from the call, not from the file being replaced.
  ASSERT_FALSE(writeFileAtomic(c, "two", 0755));
  EXPECT_EQ(ReadFile(p), "two");
  EXPECT_EQ(testing::Mode(p), 0755u);
  // A directory at the target fails the rename; nothing is left behind.
  ASSERT_EQ(::mkdir((tmp.path() + "/dir").c_str(), 0755), 0);
  const Confined dir = confine(tmp.path(), tmp.path() + "/dir").value();
  base::Error err = writeFileAtomic(dir, "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("rename "), std::string::npos);
  // A directory can be opened for reading, so the refusal comes from the type test on the
  // descriptor.
  base::Result<ReadOutcome> listing = readRegularFile(dir, "dir", 10);
  EXPECT_TRUE(base::Is(listing.error(), ErrNotRegular));
  EXPECT_EQ(writeFileAtomic(confine(tmp.path(), tmp.path()).value(), "x", 0644).message(),
            "open " + tmp.path() + ": is a directory");
  int entries = 0;
  // Looks for leftovers beside the written file, in the root and one level above it.
  for (const char* d : {"/d", "", "/.."}) {
    std::string dir = tmp.path() + d;
    if (DIR* h = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(h)) entries += std::string_view(e->d_name).ends_with(".tmp");
      ::closedir(h);
    }
  }
  EXPECT_EQ(entries, 0);
}

// The check and the use are apart: a directory swapped for a link out of the
// tree after the check still cannot be read, written or made through.
TEST(ConfinedFilesTest, SwappedAfterTheCheck) {
  base::testsupport::TempDir tmp;
  const std::string w = tmp.path() + "/w";
  Write(w + "/sub/f", "inside");
  Write(tmp.path() + "/out/f", "outside");
  // Both values are taken while sub is still a real directory. After the swap their relative paths
  // lead through a link to out, so each call below has to fail at its own open.
  const Confined file = confine(w, w + "/sub/f").value();
  const Confined deep = confine(w, w + "/sub/new/g").value();
  ASSERT_EQ(::rename((w + "/sub").c_str(), (w + "/old").c_str()), 0);
  ASSERT_EQ(::symlink((tmp.path() + "/out").c_str(), (w + "/sub").c_str()), 0);

  EXPECT_TRUE(base::Is(statFile(file, "f").error(), base::ErrEscapes));
  EXPECT_TRUE(base::Is(readRegularFile(file, "f", 100).error(), base::ErrEscapes));
  EXPECT_TRUE(base::Is(writeFileAtomic(file, "planted", 0644), base::ErrEscapes));
  EXPECT_TRUE(base::Is(mkdirAll(deep, "sub/new", 0755), base::ErrEscapes));
  // The errors alone would not show that nothing happened, so the outside file and the directory
  // not made are checked as well.
  EXPECT_EQ(ReadFile(tmp.path() + "/out/f"), "outside");
  EXPECT_NE(::access((tmp.path() + "/out/new").c_str(), F_OK), 0);
  EXPECT_EQ(fileFailure("error writing file", writeFileAtomic(file, "x", 0644)).content,
            "path escapes working directory");

  // A relative link that stays inside is followed.
  ASSERT_EQ(::unlink((w + "/sub").c_str()), 0);
  ASSERT_EQ(::symlink("old", (w + "/sub").c_str()), 0);
  // The relative path is still sub/f, now followed through the link to old/f, which lies inside w.
  EXPECT_EQ(readRegularFile(file, "f", 100)->data, "inside");
}

}  // namespace
}  // namespace vantry::toolkit
