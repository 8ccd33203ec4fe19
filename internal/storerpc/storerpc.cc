/*
 * Encodes store requests as JSON and sends them over NATS. Update and Transition copy their
 * arguments into a request record, have natsrpc::MarshalToFit encode it within the connection's
 * maximum payload, and hand the result, good or failed, to Send. Send turns a failed encoding into
 * an error without touching the network, and otherwise makes one service call and returns the
 * error of its reply.
 */
#include "internal/storerpc/storerpc.h"

#include <fmt/format.h>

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

// The envelope adds no key of its own: its error stands at the top level of the reply, which is
// where FromJSON reads it.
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

base::Error Client::Send(const base::Context& ctx, std::string_view subject, std::int64_t id,
                         const base::Result<std::string>& body) {
  // An oversized request is logged here and its error returned unchanged, so a caller can still
  // test for ErrPayloadTooLarge.
  if (!body.ok()) {
    if (base::Is(body.error(), natsrpc::ErrPayloadTooLarge)) {
      log.Warn("store request not sent", {{"subject", subject}, {"task", id}, {"err", body.error()}});
      return body.error();
    }
    return natsrpc::detail::EncodeFailed(subject, body.error());
  }
  return natsrpc::CallServiceEncoded<Response>(ctx, Rpc(), subject, *body).error();
}

base::Error Client::Update(const base::Context& ctx, const store::Task& task) {
  UpdateRequest req{task};
  // The pointers lead into req, a copy, so cutting a text leaves the caller's task whole.
  base::Result<std::string> body = natsrpc::MarshalToFit(
      fmt::format("{} request", kUpdateSubject), conn.MaxPayload(), req,
      {{"notes", &req.task.notes}, {"park_reason", &req.task.park_reason}, {"plan", &req.task.plan}}, log);
  return Send(ctx, kUpdateSubject, task.id, body);
}

base::Error Client::Transition(const base::Context& ctx, std::int64_t task_id, const std::string& from,
                               const std::string& to, const std::string& detail) {
  TransitionRequest req{task_id, from, to, detail};
  base::Result<std::string> body = natsrpc::MarshalToFit(fmt::format("{} request", kTransitionSubject),
                                                         conn.MaxPayload(), req, {{"detail", &req.detail}}, log);
  return Send(ctx, kTransitionSubject, task_id, body);
}

}  // namespace ostrel::storerpc
