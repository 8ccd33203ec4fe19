// The first user message: preflight transcript, notes, preloaded files and
// the mission, in that order.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/path.h"
#include "base/testsupport/temp.h"
#include "vantry/agentloop/agentloop_internal.h"
#include "vantry/agentloop/test_notes.h"

namespace vantry::agentloop {
namespace {

using base::testsupport::TempDir;

const base::Context kBg = base::Context::Background();

// With no preflight, notes or files, the message is the mission block alone, without a leading
// blank line.
TEST(BuildMessages, MissionOnly) {
  auto m = buildMessages(kBg, Config{.work_dir = "/w", .mission = "Fix the bug."});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->user, "<mission>\nFix the bug.\n</mission>");
}

// Covers each block along with its odd cases: a command with empty argv is left out, a file that
// does not exist is skipped, and a file listed twice appears twice. The "broken" command is marked
// as expected to fail, yet its exit status is still shown.
TEST(BuildMessages, AllBlocksInOrder) {
  TempDir dir;
  ASSERT_FALSE(base::testsupport::WriteFile(dir.path() + "/pkg/a.go", "package pkg\n"));
  TestNotes notes(std::string("go 1.19 here\n- tests need -race"));
  Config cfg{.work_dir = dir.path(),
             .mission = "Do it.",
             .preload_files = {"pkg/a.go", "missing.go", "pkg/a.go"},
             .notes = &notes,
             .preflight = {
                 {"version", {"sh", "-c", "echo 'go version go1.19'; echo warn >&2"}},
                 {"skip", {}},
                 {"broken", {"sh", "-c", "echo oops; exit 2"}, true},
                 {"missing", {"ostrel-no-such-program", "-x"}},
                 {"big", {"sh", "-c", "head -c 10000 /dev/zero | tr '\\0' 'q'"}},
             }};
  auto m = buildMessages(kBg, cfg);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The command prints 10000 bytes, so the transcript keeps 2048 from each end around the marker.
  std::string big = std::string(2048, 'q') + "\n...[truncated]...\n" + std::string(2048, 'q');
  // Standard error is merged into the output, which is why "warn" follows the version line. A
  // program that cannot be started has no output, so an empty line precedes its exit note. The
  // file's own final newline shows up as a blank line before its closing tag.
  EXPECT_EQ(m->user,
            "<preflight>\n"
            "Ground truth from the actual toolchain in this environment. Trust this over your own assumptions:\n"
            "$ sh -c echo 'go version go1.19'; echo warn >&2\ngo version go1.19\nwarn\n"
            "$ sh -c echo oops; exit 2\noops\n(exit: exit status 2)\n"
            "$ ostrel-no-such-program -x\n\n(exit: exec: \"ostrel-no-such-program\": executable file not found in $PATH)\n"
            "$ sh -c head -c 10000 /dev/zero | tr '\\0' 'q'\n" + big + "\n"
            "</preflight>\n\n"
            "<agent_notes>\nVerified observations from earlier runs on this project:\n"
            "go 1.19 here\n- tests need -race\n</agent_notes>\n\n"
            "<file path=\"pkg/a.go\">\npackage pkg\n\n</file>\n\n"
            "<file path=\"pkg/a.go\">\npackage pkg\n\n</file>\n\n"
            "<mission>\nDo it.\n</mission>");
}

// Notes made only of white space produce no block at all, not an empty one.
TEST(BuildMessages, BlankNotesAndQuotedPaths) {
  TempDir dir;
  ASSERT_FALSE(base::testsupport::WriteFile(dir.path() + "/we\"ird\tname", "x"));
  TestNotes notes(std::string(" \n\t\n"));
  auto m = buildMessages(kBg, Config{.work_dir = dir.path(), .mission = "m", .preload_files = {"we\"ird\tname"},
                                     .notes = &notes});
  ASSERT_TRUE(m.ok());
  // The path is quoted with escapes, so the quote mark and the tab in the name cannot break the
  // attribute.
  EXPECT_EQ(m->user, "<file path=\"we\\\"ird\\tname\">\nx\n</file>\n\n<mission>\nm\n</mission>");
}

// Preloaded files are read as the read tool reads them: inside the working
// directory once links are resolved, regular files only, at most 5 MiB. The
// rest is skipped without a word.
TEST(BuildMessages, PreloadedFilesAreReadLikeTheReadTool) {
  TempDir outside;
  TempDir dir;
  const std::string w = dir.path();
  ASSERT_FALSE(base::testsupport::WriteFile(outside.path() + "/secret", "TOKEN=hunter2"));
  ASSERT_FALSE(base::testsupport::WriteFile(w + "/pkg/a.go", "package pkg"));
  ASSERT_FALSE(base::testsupport::WriteFile(w + "/big", ""));
  // Sets the length to 5242881 bytes, one more than the 5 MiB cap, without writing them.
  ASSERT_EQ(::truncate((w + "/big").c_str(), (5 << 20) + 1), 0);
  // A plain open of a FIFO for reading waits for a writer, so a read that does not rule it out
  // first would hang the test.
  ASSERT_EQ(::mkfifo((w + "/fifo").c_str(), 0644), 0);
  // Relative targets resolve from the working directory. "sneaky" passes through a directory that
  // does not exist, so tidying its path as text would give "self", while following it on disk
  // fails.
  for (auto [target, name] : std::initializer_list<std::pair<std::string, std::string>>{
           {outside.path() + "/secret", "leak"},
           {"/proc/self/environ", "env"},
           {"/proc/self", "self"},
           {"nope/../self", "sneaky"},
           {"/dev/zero", "zero"},
           {"pkg", "lnk"},
       }) {
    ASSERT_EQ(::symlink(target.c_str(), (w + "/" + name).c_str()), 0) << name;
  }
  // "pkg" is a directory, and the "../" entry leaves the working directory without a link. Only
  // "lnk/a.go" is expected in the message: it goes through a link too, but one that stays inside.
  auto m = buildMessages(kBg, Config{.work_dir = w,
                                     .mission = "m",
                                     .preload_files = {"leak", "env", "sneaky/environ", "zero", "big", "fifo", "pkg",
                                                       "../" + base::Base(outside.path()) + "/secret", "lnk/a.go"}});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->user, "<file path=\"lnk/a.go\">\npackage pkg\n</file>\n\n<mission>\nm\n</mission>");
}

// The prefix added by buildMessages must keep the cause reachable, so both the text and the
// identity of the error are checked.
TEST(BuildMessages, NotesFailureEndsTheRun) {
  const base::Sentinel kBroken{"store broken"};
  TestNotes notes{base::Error(kBroken)};
  auto m = buildMessages(kBg, Config{.mission = "m", .notes = &notes});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "agentloop: load notes: store broken");
  EXPECT_TRUE(base::Is(m.error(), kBroken));
}

// The timeout kills the first command after 100 ms. The loop does not stop there: the second
// command still gets its entry, but with the context's error in place of a run.
TEST(RunPreflight, EndedContextShowsTheKill) {
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(100));
  std::string out = runPreflight(ctx, {{"slow", {"sleep", "30"}}, {"next", {"true"}}}, "/");
  EXPECT_EQ(out, "$ sleep 30\n\n(exit: signal: killed)\n$ true\n\n(exit: context deadline exceeded)\n");
}

}  // namespace
}  // namespace vantry::agentloop
