/*
 * Gives the task-run records their JSON form, their type names for errors and their per-task
 * subject. Keys are written in a fixed order.
 */
#include "internal/taskrun/taskrun.h"

#include <fmt/format.h>

namespace ostrel::taskrun {

namespace json = base::json;

std::string SubjectForTask(std::int64_t task_id) { return fmt::format("ostrel.taskrun.{}", task_id); }

void ToJSON(json::Writer& w, const Request& r) {
  w.BeginObject();
  w.Member("task", r.task);
  w.Member("repo", r.repo);
  w.Member("cfg", r.cfg);
  w.Member("providers", r.providers);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Request& r) {
  // Filled through config::DecodeStopping while DecodeObject runs, so it must be declared before
  // that call.
  base::Error stop;
  base::Error err = json::DecodeObject(v, "taskrun.Request",
                                       {{"task", r.task},
                                        {"repo", r.repo},
                                        {"cfg", config::DecodeStopping(r.cfg, stop)},
                                        {"providers", r.providers}});
  // An error that stopped the "cfg" decoding wins over whatever DecodeObject returned.
  return stop ? stop : err;
}

void ToJSON(json::Writer& w, const Response& r) {
  w.BeginObject();
  w.Member("task", r.task);
  w.Member("status", r.status);
  w.MemberOmitEmpty("error", r.error);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Response& r) {
  return json::DecodeObject(v, "taskrun.Response", {{"task", r.task}, {"status", r.status}, {"error", r.error}});
}

// The pointer only selects the overload and is not read, so a null one will do.
std::string_view GoName(const Request*) { return "taskrun.Request"; }
std::string_view GoName(const Response*) { return "taskrun.Response"; }

}  // namespace ostrel::taskrun
