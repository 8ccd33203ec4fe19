#include "internal/storerpc/storerpc.h"

namespace ostrel::storerpc {

namespace json = base::json;

void ToJSON(json::Writer& w, const UpdateRequest& r) {
  w.BeginObject();
  w.Member("task", r.task);
  w.EndObject();
}

void ToJSON(json::Writer& w, const TransitionRequest& r) {
  w.BeginObject();
  w.Member("task_id", r.task_id);
  w.Member("from", r.from);
  w.Member("to", r.to);
  w.Member("detail", r.detail);
  w.EndObject();
}

void ToJSON(json::Writer& w, const Response& r) { natsrpc::ToJSON(w, r.envelope); }

base::Error FromJSON(const json::Value& v, UpdateRequest& r) {
  return json::DecodeObject(v, "storerpc.UpdateRequest", {{"task", r.task}});
}

base::Error FromJSON(const json::Value& v, TransitionRequest& r) {
  return json::DecodeObject(
      v, "storerpc.TransitionRequest",
      {{"task_id", base::json::Int64(r.task_id)}, {"from", r.from}, {"to", r.to}, {"detail", r.detail}});
}

base::Error FromJSON(const json::Value& v, Response& r) {
  return json::DecodeObject(v, "storerpc.Response", {{"error", r.envelope.error}});
}

base::Error Client::Update(const base::Context& ctx, const store::Task& task) {
  return natsrpc::CallService<Response>(ctx, Rpc(), kUpdateSubject, UpdateRequest{task}).error();
}

base::Error Client::Transition(const base::Context& ctx, std::int64_t task_id, const std::string& from,
                               const std::string& to, const std::string& detail) {
  return natsrpc::CallService<Response>(ctx, Rpc(), kTransitionSubject,
                                        TransitionRequest{task_id, from, to, detail})
      .error();
}

}  // namespace ostrel::storerpc
