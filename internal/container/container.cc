#include "internal/container/container.h"

#include "base/context.h"
#include "base/repo_file.h"

namespace ostrel::container {

namespace json = base::json;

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
  if (payload.id > 0) return payload.id;
  return std::nullopt;
}

}  // namespace ostrel::container
