/*
 * Answers eight request subjects over one NATS connection, each from scripted answers or a
 * handler. Start gives every subject its default handler and only then subscribes. Each message
 * passes through State::Receive, which decodes and journals it and picks the answer; the
 * subscription callback then waits out any delay and responds. The journal, queues and handlers
 * sit in one State under one mutex, and the callbacks share its ownership, so it can outlive the
 * FakeServices object.
 */
#include "internal/natsrpc/fakeservices/fakeservices.h"

#include <array>
#include <deque>
#include <utility>

#include <fmt/format.h>

namespace ostrel::natsrpc::fakeservices {

namespace nats = infrastructure::eventbus::nats;

namespace {

// One instance per record type gives all table rows the same function type. On failure the partly
// filled record is dropped and `error` is set; Receive reads an empty `error` as success.
template <typename T>
AnyRequest Decode(std::string_view body, std::string& error) {
  T req{};
  if (base::Error err = base::json::Unmarshal(std::string(body), req)) {
    error = err.message();
    return std::monostate{};
  }
  return req;
}

struct Service {
  std::string_view subject;
  AnyRequest (*decode)(std::string_view body, std::string& error);
};

constexpr std::array<Service, 8> kServices{{
    {forgerpc::kCommentSubject, &Decode<forgerpc::CommentRequest>},
    {forgerpc::kCloseIssueSubject, &Decode<forgerpc::CloseIssueRequest>},
    {forgerpc::kCreatePRSubject, &Decode<forgerpc::CreatePRRequest>},
    {forgerpc::kSetStateLabelSubject, &Decode<forgerpc::SetStateLabelRequest>},
    {storerpc::kUpdateSubject, &Decode<storerpc::UpdateRequest>},
    {storerpc::kTransitionSubject, &Decode<storerpc::TransitionRequest>},
    {worktreerpc::kPrepareSubject, &Decode<worktreerpc::PrepareRequest>},
    {worktreerpc::kPushSubject, &Decode<worktreerpc::PushRequest>},
}};

}  // namespace

// Shared with the subscription handlers, which the library may still be
// running after the FakeServices is gone.
struct FakeServices::State {
  struct Subject {
    std::deque<Answer> queued;
    Handler handler;
    // ClearCalls leaves this alone: after two calls and a clear, the next call still gets seq 3.
    std::int64_t seen = 0;
  };

  mutable std::mutex mu;
  mutable std::condition_variable_any arrived;
  std::vector<Call> calls;                             // guarded by mu
  std::map<std::string, Subject, std::less<>> subjects;  // guarded by mu
  // Ends when the fakes stop: cuts delays short.
  base::Context life = base::Context::Background();
  base::CancelFunc stop;

  // Journals the call and picks its answer.
  Answer Receive(const Service& service, const nats::CoreMessage& m) {
    Call call;
    call.subject = std::string(m.Subject());
    call.data = std::string(m.Data());
    call.request = service.decode(call.data, call.decode_error);
    std::optional<Answer> queued;
    Handler handler;
    {
      std::lock_guard lock(mu);
      // Start made an entry for each table row before subscribing and nothing erases one, so find
      // cannot miss.
      Subject& s = subjects.find(service.subject)->second;
      call.seq = ++s.seen;
      // Journaled before the answer is chosen, so WaitForCalls can return while the requester is
      // still waiting for its reply.
      calls.push_back(call);
      if (!s.queued.empty()) {
        queued = std::move(s.queued.front());
        s.queued.pop_front();
      } else {
        // Copied so that it runs after the lock is released: a handler may then block, or call
        // Calls or Then, without deadlocking on mu.
        handler = s.handler;
      }
    }
    arrived.notify_all();
    // A queued answer wins even when the body did not decode; the refusal below applies only when
    // the queue was empty.
    if (queued) return std::move(*queued);
    if (!call.decode_error.empty()) return Answer::Refuse("decode request: " + call.decode_error);
    return handler(call);
  }
};

Answer Answer::Refuse(std::string error) { return Reply(Envelope{.error = std::move(error)}); }

std::vector<std::string_view> Subjects() {
  std::vector<std::string_view> out;
  for (const Service& s : kServices) out.push_back(s.subject);
  return out;
}

Handler DefaultHandler(std::string_view subject) {
  if (subject == forgerpc::kCommentSubject) {
    return [](const Call& c) { return Answer::Reply(forgerpc::CommentResponse{.id = c.seq}); };
  }
  if (subject == forgerpc::kCreatePRSubject) {
    return [](const Call& c) { return Answer::Reply(forgerpc::CreatePRResponse{.number = c.seq}); };
  }
  if (subject == worktreerpc::kPrepareSubject) {
    return [](const Call& c) {
      const auto& req = c.As<worktreerpc::PrepareRequest>();
      return Answer::Reply(worktreerpc::PrepareResponse{
          .dir = fmt::format("/srv/worktrees/{}/{}/{}", req.owner, req.repo, req.issue),
          .branch = fmt::format("ostrel/issue-{}", req.issue)});
    };
  }
  // Every other reply is the bare envelope.
  return [](const Call&) { return Answer::Reply(Envelope{}); };
}

FakeServices::FakeServices(std::shared_ptr<State> state, nats::Conn conn)
    : state_(std::move(state)), conn_(std::move(conn)) {}

base::Result<std::unique_ptr<FakeServices>> FakeServices::Start(std::string_view url, std::string_view token) {
  base::Result<nats::Conn> conn = nats::Dial(url, token);
  if (!conn.ok()) return conn.error();
  auto state = std::make_shared<State>();
  // Must be set before the first subscription, because the callbacks read life without taking mu.
  std::tie(state->life, state->stop) = base::WithCancel(base::Context::Background());
  for (const Service& s : kServices) state->subjects[std::string(s.subject)].handler = DefaultHandler(s.subject);
  // Built before subscribing, so that a failed Subscribe below runs the destructor, which removes
  // the subscriptions already made.
  std::unique_ptr<FakeServices> fakes(new FakeServices(state, *conn));
  for (const Service& service : kServices) {
    auto sub = conn->Subscribe(service.subject, [state, &service](const nats::CoreMessage& m) {
      Answer answer = state->Receive(service, m);
      // Sleep returns true when life ends first, and the answer is then dropped. The wait holds up
      // the subject's delivery, so its later calls are neither journaled nor answered until it is
      // over.
      if (answer.delay > base::Clock::duration::zero() && state->life.Sleep(answer.delay)) return;
      if (answer.body) (void)m.Respond(*answer.body);
    });
    if (!sub.ok()) return sub.error();
    fakes->subs_.push_back(std::move(*sub));
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  // Without this, a request sent on another connection right after Start could reach the server
  // ahead of the subscriptions and find no responders.
  if (base::Error err = conn->Flush(ctx)) return base::Errorf("flush subscriptions: {}", base::W{err});
  return fakes;
}

FakeServices::~FakeServices() {
  // Comes first so that a callback sleeping out a delay wakes at once; Unsubscribe does not wait
  // for a running one.
  state_->stop();
  for (nats::Subscription& sub : subs_) (void)sub.Unsubscribe();
}

std::vector<Call> FakeServices::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<Call> FakeServices::Of(std::string_view subject) const {
  std::vector<Call> out;
  std::lock_guard lock(state_->mu);
  for (const Call& c : state_->calls) {
    if (c.subject == subject) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeServices::CalledSubjects() const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mu);
  for (const Call& c : state_->calls) out.push_back(c.subject);
  return out;
}

bool FakeServices::WaitForCalls(const base::Context& ctx, std::size_t n) const {
  std::unique_lock lock(state_->mu);
  // Compares n with the journal's present size, so calls removed by ClearCalls no longer count.
  return ctx.Wait(state_->arrived, lock, [&] { return state_->calls.size() >= n; });
}

void FakeServices::ClearCalls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}

void FakeServices::Then(std::string_view subject, Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->subjects[std::string(subject)].queued.push_back(std::move(answer));
}

void FakeServices::Handle(std::string_view subject, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->subjects[std::string(subject)].handler = std::move(handler);
}

}  // namespace ostrel::natsrpc::fakeservices
