/*
 * Checks the JSON form of the task file against golden records, then which files in a mounted
 * directory yield a task id at start. The cases write a file, a link or a FIFO into a temporary
 * directory, call BootTaskID with a logger that collects its lines, and check both the id and
 * whether a warning was logged.
 */
#include "internal/container/container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/testsupport/temp.h"
#include "internal/natsrpc/fakeservices/testbed.h"

namespace ostrel::container {
namespace {

// Go's decoding and encoding of the task file, written by tools/golden/taskrecords.
TEST(TaskPayloadTest, GoldenRecords) {
  natsrpc::fakeservices::ExpectRecordsGolden("internal/container/testdata/records.golden",
                                             {{"task_payload", natsrpc::fakeservices::RoundTripOf<TaskPayload>()}});
}

// Collects log lines in memory. The logger's sink keeps a pointer to this object, so it must
// outlive the logger. The lock covers appending; the tests read lines without it once BootTaskID
// has returned.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger Logger() {
    return base::Logger::JSON({.sink = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }});
  }
};

TEST(BootTaskIDTest, OnlyAPositiveIdOfAReadableFileCounts) {
  constexpr char kWarning[] = "task.json present but unparseable  --  falling back to shared queue subscription";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::int64_t> want;
    bool warns;
  };
  // JSON null decodes without error and leaves the id at 0, so it is silent like a missing id. A
  // wrong type in labels fails the whole decoding, and the valid 42 beside it is discarded with a
  // warning.
  const Case cases[] = {
      {"id 42", R"({"id": 42, "owner": "acme", "repo": "widgets", "issue_number": 12, "labels": ["bug"]})", 42,
       false},
      {"id 0", R"({"id": 0})", std::nullopt, false},
      {"negative id", R"({"id": -3})", std::nullopt, false},
      {"missing file", std::nullopt, std::nullopt, false},
      {"not JSON", "id=42\n", std::nullopt, true},
      {"JSON without id", R"({"owner": "acme", "repo": "widgets"})", std::nullopt, false},
      {"wrong type of id", R"({"id": "42"})", std::nullopt, true},
      {"id of another member's wrong type", R"({"id": 42, "labels": "bug"})", std::nullopt, true},
      {"JSON null", "null", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps files apart. It is not a git repository, so the index check
    // finds nothing tracked and id 42 gets through.
    base::testsupport::TempDir mount;
    if (c.content) {
      ASSERT_FALSE(base::testsupport::WriteFile(mount.path() + "/task.json", *c.content));
    }
    Lines out;
    EXPECT_EQ(BootTaskID(mount.path(), out.Logger()), c.want);
    if (!c.warns) {
      // front() is evaluated just when the expectation fails, that is, when there is a line to
      // show.
      EXPECT_TRUE(out.lines.empty()) << out.lines.front();
      continue;
    }
    ASSERT_EQ(out.lines.size(), 1u);
    // Matches level, message and the start of the err field, leaving the decoder's own wording
    // open.
    EXPECT_NE(out.lines[0].find(std::string(R"("level":"WARN","msg":")") + kWarning + R"(","err":")"),
              std::string::npos)
        << out.lines[0];
  }
}

// The task file sits in a repository's worktree: a link or a device in its
// place is not followed (no hang on a link to a FIFO), and counts as no file.
TEST(BootTaskIDTest, ALinkOrSpecialFileIsNotRead) {
  base::testsupport::TempDir mount;
  base::testsupport::TempDir elsewhere;
  // The target is a valid task file, so following the link would return 42 instead of none.
  ASSERT_FALSE(base::testsupport::WriteFile(elsewhere.path() + "/real.json", R"({"id": 42})"));
  ASSERT_EQ(::symlink((elsewhere.path() + "/real.json").c_str(), (mount.path() + "/task.json").c_str()), 0);
  Lines out;
  EXPECT_EQ(BootTaskID(mount.path(), out.Logger()), std::nullopt);

  base::testsupport::TempDir fifo_mount;
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((fifo_mount.path() + "/task.json").c_str(), 0600), 0);
  EXPECT_EQ(BootTaskID(fifo_mount.path(), out.Logger()), std::nullopt);
  // Both calls logged to the same collector, so this covers the link and the FIFO.
  EXPECT_TRUE(out.lines.empty());
}

}  // namespace
}  // namespace ostrel::container
