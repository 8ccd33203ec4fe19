// Stand-ins for the pipeline's sibling services (forge, task store, worktree
// service) answering over a real NATS server, for tests of whatever talks to
// them: the service clients, the task-run handling, the worker process. Every
// request is journaled with its subject, its body and the request record
// decoded from it; each subject answers from a queue of scripted answers, then
// from its handler (a default one, or a hook a test sets, such as a worktree
// service backed by a local git repository). For tests only; never linked into
// the worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/forgerpc/forgerpc.h"
#include "internal/infrastructure/eventbus/nats/conn.h"
#include "internal/storerpc/storerpc.h"
#include "internal/worktreerpc/worktreerpc.h"

namespace ostrel::natsrpc::fakeservices {

// The request record a subject carries, decoded as its service would.
using AnyRequest = std::variant<std::monostate, forgerpc::CommentRequest, forgerpc::CloseIssueRequest,
                                forgerpc::CreatePRRequest, forgerpc::SetStateLabelRequest,
                                storerpc::UpdateRequest, storerpc::TransitionRequest,
                                worktreerpc::PrepareRequest, worktreerpc::PushRequest>;

// One request received.
struct Call {
  std::string subject{};
  std::string data{};  // the body as received
  // 1 for the first call of its subject, 2 for the next, ...
  std::int64_t seq = 0;
  AnyRequest request{};  // monostate when the body did not decode
  // Why the body did not decode (Go's text); empty when it did.
  std::string decode_error{};

  // The decoded request; the test fails (std::bad_variant_access) when the
  // call carries another record.
  template <typename T>
  const T& As() const {
    return std::get<T>(request);
  }
};

// How a subject answers one call: a body after an optional delay, or nothing
// at all (the requester then meets its time-out).
struct Answer {
  std::optional<std::string> body{};
  base::Clock::duration delay{};

  // The record encoded with Go's rules.
  template <typename T>
  static Answer Reply(const T& record) {
    base::Result<std::string> out = base::json::Marshal(record);
    return Raw(out.ok() ? std::move(*out) : "encode reply: " + out.error().message());
  }
  // These exact bytes, JSON or not.
  static Answer Raw(std::string body) { return Answer{.body = std::move(body)}; }
  // A refusal: a reply whose envelope carries `error`.
  static Answer Refuse(std::string error);
  // No reply.
  static Answer Silence() { return Answer{}; }
  // The same answer, sent after `d` (cut short, unanswered, when the fakes
  // stop).
  Answer After(base::Clock::duration d) && {
    delay = d;
    return std::move(*this);
  }
};

// Computes the answer to one decoded call. Runs on the library's delivery
// thread of the call's subject (one call at a time per subject) and may block;
// one that throws leaves the call unanswered.
using Handler = std::function<Answer(const Call&)>;

// The eight subjects served, in a fixed order: the forge's comment,
// close_issue, create_pr and set_state_label, the store's update and
// transition, the worktree service's prepare and push.
std::vector<std::string_view> Subjects();

// The default handler of a subject: success, with comment ids and
// pull-request numbers counting from 1 (the call's seq), and for prepare the
// directory "/srv/worktrees/<owner>/<repo>/<issue>" and the branch
// "ostrel/issue-<issue>".
Handler DefaultHandler(std::string_view subject);

// The services, on a connection of their own. Thread-safe.
class FakeServices {
 public:
  // Dials url (with the token when not empty), subscribes to every subject and
  // waits until the server has the subscriptions in force.
  static base::Result<std::unique_ptr<FakeServices>> Start(std::string_view url,
                                                           std::string_view token = {});
  // Stops answering: delayed answers are dropped, the subscriptions removed,
  // the connection closed. A handler still running keeps what it uses alive.
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // The journal, in the order the calls arrived.
  std::vector<Call> Calls() const;
  // The calls of one subject.
  std::vector<Call> Of(std::string_view subject) const;
  // The subject of each call.
  std::vector<std::string> CalledSubjects() const;
  // Waits, bounded by ctx, until at least n calls arrived; false when ctx
  // ended first.
  bool WaitForCalls(const base::Context& ctx, std::size_t n) const;
  // Empties the journal (seq keeps counting).
  void ClearCalls();

  // Queues the answer to the next call of subject not yet answered, ahead of
  // its handler. (A subject not among Subjects() is never called.)
  void Then(std::string_view subject, Answer answer);
  // Replaces the handler of subject. A call whose body did not decode is
  // refused with "decode request: <cause>" before any handler sees it.
  void Handle(std::string_view subject, Handler handler);

  struct State;

 private:
  FakeServices(std::shared_ptr<State> state, infrastructure::eventbus::nats::Conn conn);

  std::shared_ptr<State> state_;
  infrastructure::eventbus::nats::Conn conn_;
  std::vector<infrastructure::eventbus::nats::Subscription> subs_;
};

}  // namespace ostrel::natsrpc::fakeservices
