#include "internal/infrastructure/eventbus/nats/client.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/infrastructure/eventbus/nats/conn_internal.h"

namespace ostrel::infrastructure::eventbus::nats {

namespace eb = ::ostrel::eventbus;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultStream = "OSTREL_TASKS";
constexpr std::string_view kDefaultConsumer = "ostrel-daemon";
// JetStream's error code for "stream name already in use".
constexpr jsErrCode kStreamNameExists = static_cast<jsErrCode>(10058);

struct JsDeleter {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
using JsPtr = std::unique_ptr<jsCtx, JsDeleter>;

// The connection and its JetStream handle. Messages keep it alive, so that
// acknowledging one after the client is gone fails cleanly.
struct Session {
  std::shared_ptr<ConnectionHandle> conn;
  JsPtr js;
};

// A pull subscription on one consumer, and the session it lives in.
struct Puller {
  std::shared_ptr<Session> session;
  SubPtr sub;
};

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

jsOptions ApiOptions(const base::Context& ctx) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = ApiWaitMillis(ctx);
  return o;
}

class JsMessage final : public eb::Message {
 public:
  JsMessage(MsgPtr msg, std::shared_ptr<const Puller> keep)
      : msg_(std::move(msg)), keep_(std::move(keep)) {}

  base::Error Ack() override { return Settle(&natsMsg_Ack, "ack message"); }

  std::string_view Data() const override { return DataOf(msg_.get()); }

  base::Error InProgress() override {
    return Settle(&natsMsg_InProgress, "mark message in progress");
  }

  base::Error Nak() override { return Settle(&natsMsg_Nak, "nak message"); }

  base::Result<std::string> ReplyAddress() const override {
    const char* value = nullptr;
    natsStatus s;
    {
      std::lock_guard lock(mu_);
      // Exact, case-sensitive name; the first value.
      s = natsMsgHeader_Get(msg_.get(), std::string(kReplyHeader).c_str(), &value);
    }
    if (s != NATS_OK || value == nullptr || *value == '\0') {
      return base::Errorf("{}: on {}", base::W{eb::ErrNoReplyAddress}, Subject());
    }
    return std::string(value);
  }

  std::string_view Subject() const override { return natsMsg_GetSubject(msg_.get()); }

  base::Error Term() override { return Settle(&natsMsg_Term, "term message"); }

 private:
  base::Error Settle(natsStatus (*op)(natsMsg*, jsOptions*), std::string_view what) {
    if (keep_->session->conn->Closed()) {
      return base::Errorf("{} on {}: {}", what, Subject(), base::W{eb::ErrNotConnected});
    }
    natsStatus s;
    {
      // The library keeps per-message state; a heartbeat thread may be here too.
      std::lock_guard lock(mu_);
      s = op(msg_.get(), nullptr);
    }
    if (s != NATS_OK) return base::Errorf("{} on {}: {}", what, Subject(), base::W{StatusError(s)});
    return {};
  }

  MsgPtr msg_;
  std::shared_ptr<const Puller> keep_;
  mutable std::mutex mu_;
};

class Inbox final : public eb::ReplyInbox {
 public:
  Inbox(std::string subject, SubPtr sub, std::shared_ptr<ConnectionHandle> conn)
      : subject_(std::move(subject)), sub_(std::move(sub)), conn_(std::move(conn)) {}

  base::Error Close() override {
    natsStatus s = natsSubscription_Unsubscribe(sub_.get());
    // After its one message the subscription has ended by itself: that is
    // what closing it would have done.
    if (s == NATS_INVALID_SUBSCRIPTION && !conn_->Closed()) return {};
    if (s != NATS_OK) {
      return base::Errorf("close reply inbox {}: {}", subject_, base::W{StatusError(s)});
    }
    return {};
  }

  base::Result<std::string> Next(const base::Context& ctx) override {
    base::Result<MsgPtr> m = NextMsg(ctx, sub_.get());
    if (!m.ok()) return base::Errorf("await reply on {}: {}", subject_, base::W{m.error()});
    return std::string(DataOf(m->get()));
  }

  std::string_view Subject() const override { return subject_; }

 private:
  std::string subject_;
  SubPtr sub_;
  std::shared_ptr<ConnectionHandle> conn_;
};

// Takes the first message out of a fetched batch; the rest is freed.
MsgPtr TakeFirst(natsMsgList& list) {
  MsgPtr first;
  for (int i = 0; i < list.Count && !first; ++i) {
    if (list.Msgs[i] != nullptr) {
      first.reset(list.Msgs[i]);
      list.Msgs[i] = nullptr;
    }
  }
  natsMsgList_Destroy(&list);
  return first;
}

// Pulls one message, waiting at most `wait`. Empty without error: nothing came.
base::Result<MsgPtr> PullOne(natsSubscription* sub, base::Clock::duration wait) {
  natsMsgList list{};
  jsErrCode code{};
  natsStatus s = natsSubscription_Fetch(&list, sub, 1, Millis(wait), &code);
  if (s == NATS_TIMEOUT) {
    natsMsgList_Destroy(&list);
    return MsgPtr();
  }
  if (s != NATS_OK) {
    natsMsgList_Destroy(&list);
    return StatusError(s);
  }
  return TakeFirst(list);
}

// Binds a pull subscription to an existing consumer.
base::Result<std::shared_ptr<Puller>> BindPuller(const base::Context& ctx,
                                                 std::shared_ptr<Session> session,
                                                 const std::string& stream,
                                                 const std::string& consumer,
                                                 const std::string& filter) {
  jsOptions o = ApiOptions(ctx);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Consumer = consumer.c_str();
  natsSubscription* raw = nullptr;
  jsErrCode code{};
  natsStatus s = js_PullSubscribe(&raw, session->js.get(), filter.c_str(), consumer.c_str(), &o,
                                  &so, &code);
  if (s != NATS_OK) return StatusError(s);
  return std::make_shared<Puller>(Puller{std::move(session), SubPtr(raw)});
}

base::Error CreateOrUpdateStream(const base::Context& ctx, jsCtx* js, const Config& cfg) {
  if (base::Error err = ctx.Err()) return err;
  std::vector<const char*> subjects;
  for (const std::string& s : cfg.subjects) subjects.push_back(s.c_str());
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = cfg.stream_name.c_str();
  sc.Subjects = subjects.data();
  sc.SubjectsLen = static_cast<int>(subjects.size());
  sc.Retention = js_WorkQueuePolicy;
  sc.Storage = js_FileStorage;
  sc.Duplicates = Nanos(cfg.dedup_window);
  jsOptions o = ApiOptions(ctx);
  jsStreamInfo* si = nullptr;
  jsErrCode code{};
  natsStatus s = js_AddStream(&si, js, &sc, &o, &code);
  if (s != NATS_OK && code == kStreamNameExists) {
    code = {};
    s = js_UpdateStream(&si, js, &sc, &o, &code);
  }
  jsStreamInfo_Destroy(si);
  if (s != NATS_OK) return StatusError(s);
  return {};
}

bool SameText(const char* a, const char* b) {
  return std::string_view(a != nullptr ? a : "") == std::string_view(b != nullptr ? b : "");
}

// What a pull consumer is given for the settings a create leaves unset: the
// server's defaults for the limits it always fills in, nothing for the rest.
constexpr int64_t kServerMaxAckPending = 1000;
constexpr int64_t kServerMaxWaiting = 512;

// Whether `have`, a consumer's settings as the server reports them, are what
// a create or update with `want` (this worker's settings, every other one
// unset) would leave it with.
bool SettledAs(const jsConsumerConfig& have, const jsConsumerConfig& want) {
  return SameText(have.Name, want.Name) && SameText(have.Durable, want.Durable) &&
         SameText(have.FilterSubject, want.FilterSubject) && have.AckPolicy == want.AckPolicy &&
         have.AckWait == want.AckWait && have.MaxDeliver == want.MaxDeliver &&
         have.InactiveThreshold == want.InactiveThreshold && have.DeliverPolicy == want.DeliverPolicy &&
         have.ReplayPolicy == want.ReplayPolicy && SameText(have.Description, nullptr) &&
         have.OptStartSeq == 0 && have.OptStartTime == 0 && have.BackOffLen == 0 && have.RateLimit == 0 &&
         SameText(have.SampleFrequency, nullptr) && have.MaxWaiting == kServerMaxWaiting &&
         have.MaxAckPending == kServerMaxAckPending && !have.FlowControl && have.Heartbeat == 0 &&
         !have.HeadersOnly && have.MaxRequestBatch == 0 && have.MaxRequestExpires == 0 &&
         have.MaxRequestMaxBytes == 0 && SameText(have.DeliverSubject, nullptr) &&
         SameText(have.DeliverGroup, nullptr) && have.Replicas == 0 && !have.MemoryStorage;
}

// Whether the consumer exists already as a create or update would leave it.
// The update is then skipped: the server writes the consumer to disk on every
// one, the slowest request of a restart. A failed lookup is a no.
bool ConsumerSettled(const base::Context& ctx, jsCtx* js, const std::string& stream, const jsConsumerConfig& cc) {
  if (ctx.Err()) return false;
  jsOptions o = ApiOptions(ctx);
  jsConsumerInfo* ci = nullptr;
  jsErrCode code{};
  natsStatus s = js_GetConsumerInfo(&ci, js, stream.c_str(), cc.Durable, &o, &code);
  bool settled = s == NATS_OK && ci != nullptr && ci->Config != nullptr && SettledAs(*ci->Config, cc);
  jsConsumerInfo_Destroy(ci);
  return settled;
}

// Creates the consumer, or updates it when it exists; gives its name.
base::Result<std::string> CreateOrUpdateConsumer(const base::Context& ctx, jsCtx* js,
                                                 const std::string& stream,
                                                 const jsConsumerConfig& cc) {
  if (base::Error err = ctx.Err()) return err;
  jsConsumerConfig c = cc;
  jsOptions o = ApiOptions(ctx);
  jsConsumerInfo* ci = nullptr;
  jsErrCode code{};
  natsStatus s = js_AddConsumer(&ci, js, stream.c_str(), &c, &o, &code);
  if (s != NATS_OK) return StatusError(s);
  std::string name = ci->Name != nullptr ? ci->Name : "";
  jsConsumerInfo_Destroy(ci);
  return name;
}

}  // namespace

base::Error Config::Validate() const {
  if (url.empty()) return base::Errorf("{}: URL is required", base::W{ErrInvalidConfig});
  if (subjects.empty()) return base::Errorf("{}: Subjects is required", base::W{ErrInvalidConfig});
  if (filter_subject.empty()) {
    return base::Errorf("{}: FilterSubject is required", base::W{ErrInvalidConfig});
  }
  if (poll_timeout.count() < 0 || ack_wait.count() < 0 || dedup_window.count() < 0) {
    return base::Errorf("{}: durations must not be negative", base::W{ErrInvalidConfig});
  }
  if (max_deliver < 0) {
    return base::Errorf("{}: MaxDeliver must not be negative", base::W{ErrInvalidConfig});
  }
  return {};
}

// Everything between the scheme's "://" (or the start, when the URL has no
// scheme) and the last "@" is user information. Cutting it at the first "/",
// "?", "#" or "," instead would show a password or token holding one of them.
std::optional<std::pair<std::size_t, std::size_t>> UserPart(std::string_view url) {
  size_t start = url.find("://");
  bool scheme = start != std::string_view::npos && start > 0 &&
                url.substr(0, start).find_first_not_of(
                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                    std::string_view::npos;
  start = scheme ? start + 3 : 0;
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return std::pair{start, at};
}

std::string RedactURL(std::string_view url) {
  auto part = UserPart(url);
  if (!part) return std::string(url);
  return std::string(url.substr(0, part->first)) + "xxxxx" + std::string(url.substr(part->second));
}

struct Client::State {
  std::shared_ptr<Session> session;
  std::shared_ptr<Puller> consumer;
  Config cfg;
  std::optional<base::Logger> log;
  // The library allows one fetch at a time on a pull subscription.
  std::mutex fetch_mu;

  void Log(base::Level level, std::string_view msg, std::initializer_list<base::Attr> attrs) const {
    if (log) log->Log(level, msg, attrs);
  }

  // The connection when it exists and is open.
  natsConnection* Connection() const {
    return session->conn->Closed() ? nullptr : session->conn->nc;
  }

  base::Error PublishMsg(const base::Context& ctx, std::string_view subject,
                         std::string_view header, std::string_view header_value,
                         std::string_view data);
};

Client::Client(std::unique_ptr<State> s) : s_(std::move(s)) {}

Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Connect(const base::Context& ctx, Config cfg,
                                              const base::Logger* log) {
  if (base::Error err = cfg.Validate()) return err;
  if (cfg.stream_name.empty()) cfg.stream_name = kDefaultStream;
  if (cfg.consumer_name.empty()) cfg.consumer_name = kDefaultConsumer;
  if (cfg.dedup_window.count() == 0) cfg.dedup_window = 2min;
  if (cfg.poll_timeout.count() == 0) cfg.poll_timeout = 2s;
  if (cfg.ack_wait.count() == 0) cfg.ack_wait = 5min;
  if (cfg.max_deliver == 0) cfg.max_deliver = 3;
  if (cfg.inactive_ttl.count() == 0) cfg.inactive_ttl = 24h;

  base::Result<std::shared_ptr<ConnectionHandle>> dialled = DialConnection(cfg.url, cfg.token);
  if (!dialled.ok()) return dialled.error();
  natsConnection* nc = (*dialled)->nc;
  // From here on the connection closes with the last owner, on every failure.
  auto session = std::make_shared<Session>(Session{std::move(*dialled), {}});

  jsCtx* js = nullptr;
  jsOptions jo;
  jsOptions_Init(&jo);
  natsStatus s = natsConnection_JetStream(&js, nc, &jo);
  if (s != NATS_OK) return base::Errorf("nats jetstream init: {}", base::W{StatusError(s)});
  session->js.reset(js);

  if (base::Error err = CreateOrUpdateStream(ctx, js, cfg)) {
    return base::Errorf("nats create stream {:?}: {}", cfg.stream_name, base::W{err});
  }

  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Name = cfg.consumer_name.c_str();
  cc.Durable = cfg.consumer_name.c_str();
  cc.FilterSubject = cfg.filter_subject.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.AckWait = Nanos(cfg.ack_wait);
  cc.MaxDeliver = cfg.max_deliver;
  cc.InactiveThreshold = Nanos(cfg.inactive_ttl);
  cc.DeliverPolicy = js_DeliverAll;
  cc.ReplayPolicy = js_ReplayInstant;
  base::Result<std::string> created = ConsumerSettled(ctx, js, cfg.stream_name, cc)
                                          ? base::Result<std::string>(cfg.consumer_name)
                                          : CreateOrUpdateConsumer(ctx, js, cfg.stream_name, cc);
  base::Result<std::shared_ptr<Puller>> puller =
      created.ok() ? BindPuller(ctx, session, cfg.stream_name, cfg.consumer_name,
                                cfg.filter_subject)
                   : base::Result<std::shared_ptr<Puller>>(created.error());
  if (!puller.ok()) {
    return base::Errorf("nats create consumer {:?}: {}", cfg.consumer_name,
                        base::W{puller.error()});
  }

  auto state = std::make_unique<Client::State>();
  state->session = std::move(session);
  state->consumer = std::move(*puller);
  state->cfg = std::move(cfg);
  if (log != nullptr) state->log = *log;
  std::string connected(1024, '\0');
  if (natsConnection_GetConnectedUrl(nc, connected.data(), connected.size()) == NATS_OK) {
    connected.resize(connected.find('\0'));
  } else {
    connected = state->cfg.url;
  }
  state->Log(base::Level::kInfo, "nats connected",
             {{"stream", state->cfg.stream_name},
              {"consumer", state->cfg.consumer_name},
              {"url", RedactURL(connected)}});
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

void Client::Close() {
  if (s_ == nullptr || s_->session->conn->Closed()) return;
  natsConnection_Close(s_->session->conn->nc);
  s_->Log(base::Level::kDebug, "nats connection closed", {});
}

base::Result<Conn> Client::CoreConn() const {
  if (s_->Connection() == nullptr) return eb::ErrNotConnected;
  return Conn(s_->session->conn);
}

base::Result<std::unique_ptr<eb::Message>> Client::Fetch(const base::Context& ctx) {
  if (s_->Connection() == nullptr) return base::Errorf("fetch: {}", base::W{eb::ErrNotConnected});
  const std::string& name = s_->cfg.consumer_name;
  base::Result<MsgPtr> m = [&] {
    std::lock_guard lock(s_->fetch_mu);
    return PullOne(s_->consumer->sub.get(), s_->cfg.poll_timeout);
  }();
  if (!m.ok()) return base::Errorf("fetch batch from {}: {}", name, base::W{m.error()});
  if (!*m) return eb::ErrNoMessage;
  auto msg = std::make_unique<JsMessage>(std::move(*m), s_->consumer);
  if (base::Error err = ctx.Err()) {
    (void)msg->Nak();
    return base::Errorf("fetch from {}: {}", name, base::W{err});
  }
  return std::unique_ptr<eb::Message>(std::move(msg));
}

namespace {

// One Subscribe call's delivery state. The handler runs on the library's
// delivery thread, one message at a time; Subscribe returns only after the
// library reported the subscription complete (its last handler call over).
struct Consuming {
  Client::Handler handler;
  std::optional<base::Logger> log;
  // Keeps the session alive for the messages; holds no subscription.
  std::shared_ptr<const Puller> keep;
  std::mutex mu;
  std::condition_variable_any cv;
  bool complete = false;

  void Log(std::string_view what, std::string_view subject, const base::Error& err) const {
    if (log) log->Error(what, {{"subject", subject}, {"error", err}});
  }

  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
    auto* c = static_cast<Consuming*>(closure);
    try {
      JsMessage msg(MsgPtr(m), c->keep);
      if (base::Error err = c->handler(msg)) {
        c->Log("message handler failed", msg.Subject(), err);
        (void)msg.Nak();
      } else if (base::Error ack = msg.Ack()) {
        c->Log("ack failed", msg.Subject(), ack);
      }
    } catch (...) {
      // Nothing may cross into the library; the message is delivered again
      // after the acknowledgement wait.
    }
  }

  static void OnComplete(void* closure) {
    auto* c = static_cast<Consuming*>(closure);
    std::lock_guard lock(c->mu);
    c->complete = true;
    c->cv.notify_all();
  }
};

}  // namespace

base::Error Client::Subscribe(const base::Context& ctx, std::string_view filter_subject,
                              const Handler& handler) {
  const std::string filter(filter_subject);
  if (s_->Connection() == nullptr) {
    return base::Errorf("subscribe {}: {}", filter, base::W{eb::ErrNotConnected});
  }
  // A push consumer: it stays while its delivery subject has interest, so a
  // handler may take as long as the acknowledgement wait allows.
  natsInbox* inbox = nullptr;
  natsStatus st = natsInbox_Create(&inbox);
  if (st != NATS_OK) return base::Errorf("subscribe {}: {}", filter, base::W{StatusError(st)});
  const std::string deliver(inbox);
  natsInbox_Destroy(inbox);
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.FilterSubject = filter.c_str();
  cc.DeliverSubject = deliver.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.AckWait = Nanos(s_->cfg.ack_wait);
  cc.MaxDeliver = s_->cfg.max_deliver;
  base::Result<std::string> name =
      CreateOrUpdateConsumer(ctx, s_->session->js.get(), s_->cfg.stream_name, cc);
  if (!name.ok()) return base::Errorf("subscribe {}: {}", filter, base::W{name.error()});

  auto consuming = std::make_unique<Consuming>();
  consuming->handler = handler;
  consuming->log = s_->log;
  consuming->keep = std::make_shared<Puller>(Puller{s_->session, nullptr});
  jsOptions o = ApiOptions(ctx);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = s_->cfg.stream_name.c_str();
  so.Consumer = name->c_str();
  so.ManualAck = true;
  natsSubscription* raw = nullptr;
  jsErrCode code{};
  st = js_Subscribe(&raw, s_->session->js.get(), filter.c_str(), &Consuming::OnMessage,
                    consuming.get(), &o, &so, &code);
  if (st != NATS_OK) return base::Errorf("consume {}: {}", filter, base::W{StatusError(st)});
  SubPtr sub(raw);
  if (natsSubscription_SetOnCompleteCB(raw, &Consuming::OnComplete, consuming.get()) != NATS_OK) {
    // The connection was closed under us: a handler call may still be
    // running, so its state is left behind rather than freed under it.
    natsSubscription_Unsubscribe(raw);
    (void)consuming.release();
    return {};
  }

  std::unique_lock lock(consuming->mu);
  ctx.Wait(consuming->cv, lock, [] { return false; });
  lock.unlock();
  // The server removes the ephemeral consumer once it sees no interest;
  // deleting it here could drop the last acknowledgement still in flight.
  natsSubscription_Unsubscribe(raw);
  lock.lock();
  consuming->cv.wait(lock, [&] { return consuming->complete; });
  return {};
}

base::Error Client::State::PublishMsg(const base::Context& ctx, std::string_view subject,
                                      std::string_view header, std::string_view header_value,
                                      std::string_view data) {
  const std::string subj(subject);
  if (Connection() == nullptr) {
    return base::Errorf("publish to {}: {}", subj, base::W{eb::ErrNotConnected});
  }
  if (base::Error err = ctx.Err()) return base::Errorf("publish to {}: {}", subj, base::W{err});
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, subj.c_str(), nullptr, data.data(),
                                static_cast<int>(data.size()));
  if (s != NATS_OK) return base::Errorf("publish to {}: {}", subj, base::W{StatusError(s)});
  MsgPtr m(raw);
  if (!header.empty()) {
    s = natsMsgHeader_Set(m.get(), std::string(header).c_str(), std::string(header_value).c_str());
    if (s != NATS_OK) return base::Errorf("publish to {}: {}", subj, base::W{StatusError(s)});
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = ApiWaitMillis(ctx);
  jsPubAck* ack = nullptr;
  jsErrCode code{};
  s = js_PublishMsg(&ack, session->js.get(), m.get(), &po, &code);
  jsPubAck_Destroy(ack);
  if (s == NATS_TIMEOUT && ctx.Err()) {
    return base::Errorf("publish to {}: {}", subj, base::W{ctx.Err()});
  }
  if (s != NATS_OK) return base::Errorf("publish to {}: {}", subj, base::W{StatusError(s)});
  Log(base::Level::kDebug, "published", {{"subject", subj}, {"bytes", data.size()}});
  return {};
}

base::Error Client::Publish(const base::Context& ctx, std::string_view subject,
                            std::string_view data) {
  return s_->PublishMsg(ctx, subject, {}, {}, data);
}

base::Error Client::PublishUnique(const base::Context& ctx, std::string_view subject,
                                  std::string_view idempotency_key, std::string_view data) {
  return s_->PublishMsg(ctx, subject, kMsgIdHeader, idempotency_key, data);
}

base::Error Client::PublishRequest(const base::Context& ctx, std::string_view subject,
                                   std::string_view reply_to, std::string_view data) {
  if (reply_to.empty()) {
    return base::Errorf("{}: publishing to {}", base::W{eb::ErrNoReplyAddress}, subject);
  }
  return s_->PublishMsg(ctx, subject, kReplyHeader, reply_to, data);
}

base::Result<std::string> Client::Request(const base::Context& ctx, std::string_view subject,
                                          std::string_view data) {
  if (s_->Connection() == nullptr) {
    return base::Errorf("request {}: {}", subject, base::W{eb::ErrNotConnected});
  }
  base::Result<std::string> reply = Conn(s_->session->conn).Request(ctx, subject, data);
  if (!reply.ok()) return base::Errorf("request {}: {}", subject, base::W{reply.error()});
  return reply;
}

base::Result<std::unique_ptr<eb::ReplyInbox>> Client::NewReplyInbox() {
  natsConnection* nc = s_->Connection();
  if (nc == nullptr) return base::Errorf("create reply inbox: {}", base::W{eb::ErrNotConnected});
  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s != NATS_OK) return base::Errorf("subscribe reply inbox: {}", base::W{StatusError(s)});
  std::string subject(inbox);
  natsInbox_Destroy(inbox);
  natsSubscription* raw = nullptr;
  s = natsConnection_SubscribeSync(&raw, nc, subject.c_str());
  if (s != NATS_OK) return base::Errorf("subscribe reply inbox: {}", base::W{StatusError(s)});
  SubPtr sub(raw);
  s = natsSubscription_AutoUnsubscribe(raw, 1);
  if (s != NATS_OK) {
    natsSubscription_Unsubscribe(raw);
    return base::Errorf("configure reply inbox {}: {}", subject, base::W{StatusError(s)});
  }
  return std::unique_ptr<eb::ReplyInbox>(
      std::make_unique<Inbox>(std::move(subject), std::move(sub), s_->session->conn));
}

}  // namespace ostrel::infrastructure::eventbus::nats
