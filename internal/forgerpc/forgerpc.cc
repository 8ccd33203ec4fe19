#include "internal/forgerpc/forgerpc.h"

namespace ostrel::forgerpc {

namespace json = base::json;

void ToJSON(json::Writer& w, const CommentRequest& r) {
  w.BeginObject();
  w.Member("Owner", r.owner);
  w.Member("Repo", r.repo);
  w.Member("Number", r.number);
  w.Member("Body", r.body);
  w.EndObject();
}

void ToJSON(json::Writer& w, const CloseIssueRequest& r) {
  w.BeginObject();
  w.Member("Owner", r.owner);
  w.Member("Repo", r.repo);
  w.Member("Number", r.number);
  w.Member("Comment", r.comment);
  w.EndObject();
}

void ToJSON(json::Writer& w, const CreatePRRequest& r) {
  w.BeginObject();
  w.Member("Owner", r.owner);
  w.Member("Repo", r.repo);
  w.Member("Title", r.title);
  w.Member("Head", r.head);
  w.Member("Base", r.base);
  w.Member("Body", r.body);
  w.EndObject();
}

void ToJSON(json::Writer& w, const SetStateLabelRequest& r) {
  w.BeginObject();
  w.Member("Owner", r.owner);
  w.Member("Repo", r.repo);
  w.Member("Number", r.number);
  w.Member("Label", r.label);
  w.Member("KnownLabels", r.known_labels);
  w.EndObject();
}

void ToJSON(json::Writer& w, const CommentResponse& r) {
  w.BeginObject();
  w.Member("id", r.id);
  natsrpc::WriteEnvelope(w, r.envelope);
  w.EndObject();
}

void ToJSON(json::Writer& w, const CreatePRResponse& r) {
  w.BeginObject();
  w.Member("number", r.number);
  natsrpc::WriteEnvelope(w, r.envelope);
  w.EndObject();
}

void ToJSON(json::Writer& w, const Response& r) { natsrpc::ToJSON(w, r.envelope); }

base::Error FromJSON(const json::Value& v, CommentRequest& r) {
  return json::DecodeObject(v, "forgerpc.CommentRequest",
                            {{"Owner", r.owner}, {"Repo", r.repo}, {"Number", r.number}, {"Body", r.body}});
}

base::Error FromJSON(const json::Value& v, CloseIssueRequest& r) {
  return json::DecodeObject(
      v, "forgerpc.CloseIssueRequest",
      {{"Owner", r.owner}, {"Repo", r.repo}, {"Number", r.number}, {"Comment", r.comment}});
}

base::Error FromJSON(const json::Value& v, CreatePRRequest& r) {
  return json::DecodeObject(v, "forgerpc.CreatePRRequest",
                            {{"Owner", r.owner},
                             {"Repo", r.repo},
                             {"Title", r.title},
                             {"Head", r.head},
                             {"Base", r.base},
                             {"Body", r.body}});
}

base::Error FromJSON(const json::Value& v, SetStateLabelRequest& r) {
  return json::DecodeObject(v, "forgerpc.SetStateLabelRequest",
                            {{"Owner", r.owner},
                             {"Repo", r.repo},
                             {"Number", r.number},
                             {"Label", r.label},
                             {"KnownLabels", r.known_labels}});
}

base::Error FromJSON(const json::Value& v, CommentResponse& r) {
  return json::DecodeObject(v, "forgerpc.CommentResponse",
                            {{"id", base::json::Int64(r.id)}, {"error", r.envelope.error}});
}

base::Error FromJSON(const json::Value& v, CreatePRResponse& r) {
  return json::DecodeObject(v, "forgerpc.CreatePRResponse",
                            {{"number", r.number}, {"error", r.envelope.error}});
}

base::Error FromJSON(const json::Value& v, Response& r) {
  return json::DecodeObject(v, "forgerpc.Response", {{"error", r.envelope.error}});
}

base::Error Client::CloseIssue(const base::Context& ctx, const std::string& owner, const std::string& repo,
                               std::int64_t number, const std::string& comment) {
  return natsrpc::CallService<Response>(ctx, Rpc(), kCloseIssueSubject,
                                        CloseIssueRequest{owner, repo, number, comment})
      .error();
}

base::Result<std::int64_t> Client::Comment(const base::Context& ctx, const std::string& owner,
                                           const std::string& repo, std::int64_t number,
                                           const std::string& body) {
  auto reply = natsrpc::CallService<CommentResponse>(ctx, Rpc(), kCommentSubject,
                                                     CommentRequest{owner, repo, number, body});
  if (!reply.ok()) return reply.error();
  return reply->id;
}

base::Result<std::int64_t> Client::CreatePR(const base::Context& ctx, const std::string& owner,
                                            const std::string& repo, const std::string& title,
                                            const std::string& head, const std::string& base,
                                            const std::string& body) {
  auto reply = natsrpc::CallService<CreatePRResponse>(ctx, Rpc(), kCreatePRSubject,
                                                      CreatePRRequest{owner, repo, title, head, base, body});
  if (!reply.ok()) return reply.error();
  return reply->number;
}

void Client::SetStateLabel(const base::Context& ctx, const std::string& owner, const std::string& repo,
                           std::int64_t number, const std::string& label,
                           const std::vector<std::string>& known) {
  SetStateLabelRequest req{owner, repo, number, label, std::nullopt};
  if (!known.empty()) req.known_labels = known;
  (void)natsrpc::Call<Response>(ctx, Rpc(), kSetStateLabelSubject, req);
}

}  // namespace ostrel::forgerpc
