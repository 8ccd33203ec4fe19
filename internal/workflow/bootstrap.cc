#include "internal/workflow/bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "base/beneath.h"
#include "base/path.h"
#include "base/process.h"
#include "internal/workflow/stages.h"
#include "internal/workflow/stages_internal.h"

namespace ostrel::workflow {
namespace {

constexpr char kMarkerDir[] = ".ostrel";
constexpr char kMarkerFile[] = "bootstrap.md";

// RFC 3339 in UTC to the second, the zone written as "Z".
std::string UTCSeconds(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string MarkerText(const store::Task& task, std::chrono::system_clock::time_point now) {
  return fmt::format(
      "# ostrel bootstrap\n\n{}\nTime: {}\n\nThis file proves the ostrel pipeline (queue \u2192 worktree \u2192 "
      "push \u2192 PR) works for this repository.\n",
      TaskPromptBlock(task), UTCSeconds(now));
}

// The marker and its directory belong to the repository, which may have
// made either a symbolic link: nothing is created or written through one,
// so that the marker (which carries the issue text) cannot land outside the
// worktree.
base::Error Refused(base::Error err) {
  if (!base::Is(err, base::ErrSymlink)) return err;
  return base::Errorf("refusing to write the bootstrap marker through a symbolic link: {}", base::W{err});
}

// Writes the marker to ".ostrel/bootstrap.md" below dir: the directory made
// with mode 0755 when missing, the file with 0644, an earlier one replaced.
base::Error WriteMarker(const std::string& dir, std::string_view text) {
  // The working directory itself is a path the worker chose and trusts.
  if (base::Error err = base::MkdirAll(dir, 0755)) return err;
  base::Result<base::UniqueFd> top = base::OpenDirectory(dir);
  if (!top.ok()) return top.error();

  const std::string marker_dir = base::Join(dir, kMarkerDir);
  // mkdirat never follows a link in the last component; a link there is
  // found by the confined open below.
  if (::mkdirat(top->get(), kMarkerDir, 0755) != 0 && errno != EEXIST) {
    return base::PathError("mkdir", marker_dir, errno);
  }
  base::Result<base::UniqueFd> parent =
      base::OpenBeneath(top->get(), kMarkerDir, {.flags = O_PATH | O_DIRECTORY, .links = base::Links::kNever},
                        "mkdir", marker_dir);
  if (!parent.ok()) return Refused(parent.error());

  const std::string marker = base::Join(marker_dir, kMarkerFile);
  // O_NONBLOCK: a FIFO in the marker's place fails the open instead of
  // waiting for a reader.
  base::Result<base::UniqueFd> file = base::OpenBeneath(
      parent->get(), kMarkerFile,
      {.flags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, .mode = 0644, .links = base::Links::kNever}, "open",
      marker);
  if (!file.ok()) return Refused(file.error());
  if (base::Error err = base::WriteAll(file->get(), text, marker)) return err;
  return file->Close(marker);
}

Stage ApplyStage() {
  return {"apply", [](const base::Context&, TaskContext& tc) -> base::Error {
            return WriteMarker(tc.dir, MarkerText(tc.task, std::chrono::system_clock::now()));
          }};
}

}  // namespace

Workflow Bootstrap() {
  return {.name = "bootstrap",
          .stages = {StagePrepareWorktree(), ApplyStage(),
                     StageCommitPush([](const TaskContext& tc) {
                       return "chore: ostrel bootstrap marker" + CommitIssueReference("Refs", tc.task);
                     }),
                     StageDiffCap(), StageOpenPR([](const TaskContext& tc) {
                       return "Deterministic bootstrap PR from ostrel's plumbing walk-through." +
                              IssueClosureReference(tc.task);
                     })}};
}

}  // namespace ostrel::workflow
