#include "internal/store/store.h"

#include <functional>

namespace ostrel::store {

namespace json = base::json;

std::string_view GoName(const Task*) { return "store.Task"; }

void ToJSON(json::Writer& w, const Task& t) {
  w.BeginObject();
  w.Member("id", t.id);
  w.Member("owner", t.owner);
  w.Member("repo", t.repo);
  w.Member("issue_number", t.issue_number);
  w.Member("title", t.title);
  w.Member("body", t.body);
  w.Member("labels", t.labels);
  w.Member("status", t.status);
  w.Member("workflow", t.workflow);
  w.Member("stage", t.stage);
  w.Member("branch", t.branch);
  w.Member("plan", t.plan);
  w.Member("notes", t.notes);
  w.Member("pr_number", t.pr_number);
  w.Member("tokens_used", t.tokens_used);
  w.Member("iterations", t.iterations);
  w.Member("attempt", t.attempt);
  w.Member("park_reason", t.park_reason);
  w.Member("retry_count", t.retry_count);
  w.Member("watch_comment_id", t.watch_comment_id);
  w.Member("source", t.source);
  w.Member("identity", t.identity);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Task& t) {
  return json::DecodeObject(v, "store.Task",
                            {{"id", json::Int64(t.id)},
                             {"owner", t.owner},
                             {"repo", t.repo},
                             {"issue_number", t.issue_number},
                             {"title", t.title},
                             {"body", t.body},
                             {"labels", t.labels},
                             {"status", t.status},
                             {"workflow", t.workflow},
                             {"stage", t.stage},
                             {"branch", t.branch},
                             {"plan", t.plan},
                             {"notes", t.notes},
                             {"pr_number", t.pr_number},
                             {"tokens_used", t.tokens_used},
                             {"iterations", t.iterations},
                             {"attempt", t.attempt},
                             {"park_reason", t.park_reason},
                             {"retry_count", t.retry_count},
                             {"watch_comment_id", json::Int64(t.watch_comment_id)},
                             {"source", t.source},
                             {"identity", t.identity}});
}

}  // namespace ostrel::store
