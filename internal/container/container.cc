#include "internal/container/container.h"

#include <memory>

#include "base/context.h"
#include "base/repo_file.h"
#include "internal/gitlib/gitlib.h"

namespace ostrel::container {

namespace json = base::json;

namespace {

using RepoPtr = gitlib::Owned<git_repository, git_repository_free>;
using IndexPtr = gitlib::Owned<git_index, git_index_free>;

base::Error GitError(std::string_view what, int code) {
  const git_error* e = git_error_last();
  if (e == nullptr || e->message == nullptr) return base::Errorf("{}: libgit2 error {}", what, code);
  return base::Errorf("{}: {}", what, e->message);
}

// Whether the index of the repository at `dir` (that directory itself, no
// search upwards) has an entry for `path`, at any stage; false when `dir` is
// no repository. Read under the worker's library settings (gitlib::Setup):
// the mount belongs to another user, and the host's git configuration is none
// of its business.
base::Result<bool> TrackedByIndex(const std::string& dir, std::string_view path) {
  gitlib::Setup();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_ext(&raw, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
    if (rc == GIT_ENOTFOUND) return false;
    return GitError("open repository", rc);
  }
  RepoPtr repo(raw);
  git_index* index = nullptr;
  if (int rc = git_repository_index(&index, repo.get()); rc < 0) return GitError("read index", rc);
  IndexPtr owned(index);
  std::size_t pos = 0;
  return git_index_find(&pos, index, std::string(path).c_str()) == 0;
}

}  // namespace

void ToJSON(json::Writer& w, const TaskPayload& p) {
  w.BeginObject();
  w.Member("id", p.id);
  w.Member("owner", p.owner);
  w.Member("repo", p.repo);
  w.Member("issue_number", p.number);
  w.Member("title", p.title);
  w.Member("body", p.body);
  w.Member("labels", p.labels);
  w.Member("workflow", p.workflow);
  w.MemberOmitEmpty("branch", p.branch);
  w.MemberOmitEmpty("plan", p.plan);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, TaskPayload& p) {
  return json::DecodeObject(v, "container.TaskPayload",
                            {{"id", json::Int64(p.id)},
                             {"owner", p.owner},
                             {"repo", p.repo},
                             {"issue_number", p.number},
                             {"title", p.title},
                             {"body", p.body},
                             {"labels", p.labels},
                             {"workflow", p.workflow},
                             {"branch", p.branch},
                             {"plan", p.plan}});
}

std::string_view GoName(const TaskPayload*) { return "container.TaskPayload"; }

std::optional<std::int64_t> BootTaskID(const std::string& mount_dir, const base::Logger& log) {
  // The file lies in a repository's worktree: read it by the rule for every
  // such file, so that a link or a device in its place cannot hang the start.
  base::Result<std::string> text =
      base::ReadRepoFile(base::Context::Background(), mount_dir, kTaskFile, base::kMaxRepoSkillBytes);
  if (!text.ok()) return std::nullopt;
  TaskPayload payload;
  if (base::Error err = json::Unmarshal(std::move(*text), payload)) {
    log.Warn("task.json present but unparseable  --  falling back to shared queue subscription", {{"err", err}});
    return std::nullopt;
  }
  if (payload.id <= 0) return std::nullopt;
  // Whoever prepares the container writes the task file; a repository that
  // commits one at its root must not choose the worker's subscription.
  base::Result<bool> tracked = TrackedByIndex(mount_dir, kTaskFile);
  if (!tracked.ok()) {
    log.Warn("cannot tell whether the worktree's git index tracks task.json  --  falling back to shared queue "
             "subscription",
             {{"err", tracked.error()}});
    return std::nullopt;
  }
  if (*tracked) {
    log.Warn("task.json tracked by the worktree's git index  --  falling back to shared queue subscription");
    return std::nullopt;
  }
  return payload.id;
}

}  // namespace ostrel::container
