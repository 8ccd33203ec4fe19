#include "internal/worktreerpc/worktreerpc.h"

namespace ostrel::worktreerpc {

namespace json = base::json;

void ToJSON(json::Writer& w, const PrepareRequest& r) {
  w.BeginObject();
  w.Member("owner", r.owner);
  w.Member("repo", r.repo);
  w.Member("base", r.base);
  w.Member("issue", r.issue);
  w.Member("title", r.title);
  w.Member("body", r.body);
  w.Member("labels", r.labels);
  w.EndObject();
}

void ToJSON(json::Writer& w, const PrepareResponse& r) {
  w.BeginObject();
  w.Member("dir", r.dir);
  w.Member("branch", r.branch);
  natsrpc::WriteEnvelope(w, r.envelope);
  w.EndObject();
}

void ToJSON(json::Writer& w, const PushRequest& r) {
  w.BeginObject();
  w.Member("owner", r.owner);
  w.Member("repo", r.repo);
  w.Member("issue", r.issue);
  w.Member("branch", r.branch);
  w.EndObject();
}

void ToJSON(json::Writer& w, const Response& r) { natsrpc::ToJSON(w, r.envelope); }

base::Error FromJSON(const json::Value& v, PrepareRequest& r) {
  return json::DecodeObject(v, "worktreerpc.PrepareRequest",
                            {{"owner", r.owner},
                             {"repo", r.repo},
                             {"base", r.base},
                             {"issue", r.issue},
                             {"title", r.title},
                             {"body", r.body},
                             {"labels", r.labels}});
}

base::Error FromJSON(const json::Value& v, PrepareResponse& r) {
  return json::DecodeObject(v, "worktreerpc.PrepareResponse",
                            {{"dir", r.dir}, {"branch", r.branch}, {"error", r.envelope.error}});
}

base::Error FromJSON(const json::Value& v, PushRequest& r) {
  return json::DecodeObject(v, "worktreerpc.PushRequest",
                            {{"owner", r.owner}, {"repo", r.repo}, {"issue", r.issue}, {"branch", r.branch}});
}

base::Error FromJSON(const json::Value& v, Response& r) {
  return json::DecodeObject(v, "worktreerpc.Response", {{"error", r.envelope.error}});
}

base::Result<workflow::Prepared> Client::Prepare(const base::Context& ctx, const std::string& owner,
                                                 const std::string& repo, const std::string& base,
                                                 std::int64_t issue, const std::string& title,
                                                 const std::string& body, const std::string& labels) const {
  auto reply = natsrpc::CallService<PrepareResponse>(ctx, Rpc(), kPrepareSubject,
                                                     PrepareRequest{owner, repo, base, issue, title, body, labels});
  if (!reply.ok()) return reply.error();
  return workflow::Prepared{.dir = std::move(reply->dir), .branch = std::move(reply->branch)};
}

base::Error Client::Push(const base::Context& ctx, const std::string& owner, const std::string& repo,
                         std::int64_t issue, const std::string& branch) const {
  return natsrpc::CallService<Response>(ctx, Rpc(), kPushSubject,
                                        PushRequest{owner, repo, issue, branch})
      .error();
}

}  // namespace ostrel::worktreerpc
