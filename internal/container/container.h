// The task file of the mounted worktree: whoever prepares a container
// dedicated to one task writes "task.json" there, and the worker reads the
// task's id from it at start to subscribe to that task's runs only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace ostrel::container {

// The mounted worktree and its task file.
inline constexpr std::string_view kMountDir = "/data/worktree";
inline constexpr std::string_view kTaskFile = "task.json";

// The content of the task file. The worker reads only `id`.
struct TaskPayload {
  std::int64_t id = 0;
  std::string owner{};
  std::string repo{};
  std::int64_t number = 0;  // "issue_number"
  std::string title{};
  std::string body{};
  std::optional<std::vector<std::string>> labels{};  // absent: null
  std::string workflow{};
  std::string branch{};  // left out when empty
  std::string plan{};    // left out when empty

  bool operator==(const TaskPayload&) const = default;
};

// JSON with Go's rules; "container.TaskPayload" in errors.
void ToJSON(base::json::Writer& w, const TaskPayload& p);
base::Error FromJSON(const base::json::Value& v, TaskPayload& p);
std::string_view GoName(const TaskPayload*);

// The task id named by "task.json" in `mount_dir`, when it names one (an id
// above 0). A file that cannot be read (most often: there is none) gives none
// without a word; a file that is not a TaskPayload gives none and logs the
// warning "task.json present but unparseable  --  falling back to shared
// queue subscription" with err to `log`. A file that the git index of
// `mount_dir` tracks (a repository committed it), or that sits in a
// repository whose index cannot be read, is no task file: none, and the
// warning "task.json tracked by the worktree's git index  --  falling back to
// shared queue subscription" (or "... cannot tell whether the worktree's git
// index tracks task.json  --  ...", with err). The file is read as the worker
// reads every file of a worktree: no symbolic link followed, a regular file
// of at most 1 MiB. Thread-safe.
std::optional<std::int64_t> BootTaskID(const std::string& mount_dir, const base::Logger& log);

}  // namespace ostrel::container
