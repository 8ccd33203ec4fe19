// RAND_get_rand_method is OpenSSL's older interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "internal/infrastructure/eventbus/nats/client.h"
#include "internal/infrastructure/eventbus/nats/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/testsupport/nats_inspect.h"
#include "base/testsupport/nats_server.h"
#include "internal/eventbus/heartbeat.h"

namespace ostrel::infrastructure::eventbus::nats {
namespace {

namespace eb = ::ostrel::eventbus;
using base::testsupport::NatsServer;
using Inspector = base::testsupport::NatsInspector;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int64_t kSecond = 1'000'000'000;

// The worker's own settings, with waits short enough for tests.
Config WorkerConfig(const std::string& url) {
  return Config{
      .url = url,
      .subjects = {"ostrel.task.>", "ostrel.agent.>"},
      .consumer_name = "ostrel-agent",
      .filter_subject = "ostrel.agent.>",
      .poll_timeout = 300ms,
      .ack_wait = 30min,
  };
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NatsServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }

  std::unique_ptr<Client> MustConnect(Config cfg) {
    auto c = Connect(base::Context::Background(), std::move(cfg), nullptr);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // The next message, however slowly a loaded machine brings it: empty waits
  // are retried for a bounded time.
  std::unique_ptr<eb::Message> MustFetch(Client& c) {
    auto [ctx, cancel] = base::WithTimeout(bg_, 20s);
    base::Result<std::unique_ptr<eb::Message>> m = eb::ErrNoMessage;
    while (!m.ok() && m.error().SameAs(eb::ErrNoMessage) && !ctx.Done()) m = c.Fetch(bg_);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? std::move(*m) : nullptr;
  }

  std::unique_ptr<NatsServer> server_;
  base::Context bg_ = base::Context::Background();
};

TEST(ConfigTest, ValidateReportsTheFirstFailureOnly) {
  struct Case {
    const char* name;
    Config cfg;
    const char* want;  // empty: valid
  };
  const Config ok{.url = "nats://h", .subjects = {"a.>"}, .filter_subject = "a.>"};
  auto with = [&](auto change) {
    Config c = ok;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"nothing set", Config{}, "nats: invalid configuration: URL is required"},
      {"no subjects", with([](Config& c) { c.subjects.clear(); }),
       "nats: invalid configuration: Subjects is required"},
      {"no filter", with([](Config& c) { c.filter_subject.clear(); }),
       "nats: invalid configuration: FilterSubject is required"},
      {"negative poll", with([](Config& c) { c.poll_timeout = -1s; }),
       "nats: invalid configuration: durations must not be negative"},
      {"negative ack wait", with([](Config& c) { c.ack_wait = -1s; }),
       "nats: invalid configuration: durations must not be negative"},
      {"negative window, negative deliveries",
       with([](Config& c) {
         c.dedup_window = -1s;
         c.max_deliver = -1;
       }),
       "nats: invalid configuration: durations must not be negative"},
      {"negative deliveries", with([](Config& c) { c.max_deliver = -1; }),
       "nats: invalid configuration: MaxDeliver must not be negative"},
      {"negative inactivity passes", with([](Config& c) { c.inactive_ttl = -1s; }), ""},
      {"valid", ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.cfg.Validate();
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrInvalidConfig));
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(RedactURLTest, MasksPasswordsAndTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://alice:s3cret@host:4222", "nats://xxxxx@host:4222"},
      {"nats://T0KEN@host:4222", "nats://xxxxx@host:4222"},
      {"T0KEN@host:4222", "xxxxx@host:4222"},
      {"nats://a:p@w@host", "nats://xxxxx@host"},
      // Credentials holding characters that end a URL's authority.
      {"nats://host/path@x", "nats://xxxxx@x"},
      {"nats://alice:pa/ss@host:4222", "nats://xxxxx@host:4222"},
      {"nats://alice:pa?ss@host:4222", "nats://xxxxx@host:4222"},
      {"nats://alice:pa#ss@host:4222", "nats://xxxxx@host:4222"},
      {"nats://T0/K?E#N@host:4222", "nats://xxxxx@host:4222"},
      {"u:a://b@host:4222", "xxxxx@host:4222"},
      // The client dials the text as one address: a comma is part of it.
      {"nats://bob:pa,ss@host:4222", "nats://xxxxx@host:4222"},
      {"nats://u:p@h1:1,nats://T0KEN@h2:2", "nats://xxxxx@h2:2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST_F(ClientTest, ConnectFillsDefaultsIntoStreamAndConsumer) {
  auto c = MustConnect(
      Config{.url = server_->url(), .subjects = {"ostrel.task.>", "ostrel.agent.>"},
             .filter_subject = "ostrel.agent.>"});
  ASSERT_TRUE(c);
  Inspector in(server_->url());
  auto si = in.Stream("OSTREL_TASKS");
  ASSERT_TRUE(si);
  EXPECT_EQ(si->Config->Retention, js_WorkQueuePolicy);
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  EXPECT_EQ(si->Config->Duplicates, 120 * kSecond);
  ASSERT_EQ(si->Config->SubjectsLen, 2);
  EXPECT_STREQ(si->Config->Subjects[0], "ostrel.task.>");
  EXPECT_STREQ(si->Config->Subjects[1], "ostrel.agent.>");

  auto ci = in.Consumer("OSTREL_TASKS", "ostrel-daemon");
  ASSERT_TRUE(ci);
  EXPECT_STREQ(ci->Config->Durable, "ostrel-daemon");
  EXPECT_STREQ(ci->Config->FilterSubject, "ostrel.agent.>");
  EXPECT_EQ(ci->Config->AckPolicy, js_AckExplicit);
  EXPECT_EQ(ci->Config->AckWait, 300 * kSecond);
  EXPECT_EQ(ci->Config->MaxDeliver, 3);
  EXPECT_EQ(ci->Config->InactiveThreshold, 24 * 3600 * kSecond);
  EXPECT_EQ(ci->Config->DeliverPolicy, js_DeliverAll);
  EXPECT_EQ(ci->Config->ReplayPolicy, js_ReplayInstant);
  EXPECT_EQ(ci->Config->DeliverSubject, nullptr);  // a pull consumer

  // Nothing to fetch: the sentinel itself, after the default two-second wait.
  auto m = c->Fetch(bg_);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().SameAs(eb::ErrNoMessage)) << m.error().message();
}

// The library opens with the kernel's generator standing in for OpenSSL's;
// once connected, OpenSSL's own generator is the one TLS and everyone else get.
TEST_F(ClientTest, ConnectingLeavesOpenSSLsOwnGenerator) {
  ASSERT_TRUE(Dial(server_->url(), "").ok());
  EXPECT_EQ(RAND_get_rand_method(), RAND_OpenSSL());
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_EQ(RAND_bytes(a, sizeof a), 1);
  ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a), std::string(reinterpret_cast<char*>(b), sizeof b));
}

TEST_F(ClientTest, ConnectAgainUpdatesStreamAndConsumer) {
  Config cfg = WorkerConfig(server_->url());
  auto first = MustConnect(cfg);
  ASSERT_TRUE(first);
  cfg.ack_wait = 45min;
  cfg.dedup_window = 5min;
  cfg.subjects.push_back("ostrel.extra.>");
  auto second = MustConnect(cfg);
  ASSERT_TRUE(second);

  Inspector in(server_->url());
  auto si = in.Stream("OSTREL_TASKS");
  ASSERT_TRUE(si);
  EXPECT_EQ(si->Config->SubjectsLen, 3);
  EXPECT_EQ(si->Config->Duplicates, 300 * kSecond);
  auto ci = in.Consumer("OSTREL_TASKS", "ostrel-agent");
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->Config->AckWait, 45 * 60 * kSecond);
  EXPECT_EQ(ci->Config->MaxDeliver, 3);
  EXPECT_EQ(ci->Config->InactiveThreshold, 24 * 3600 * kSecond);
}

// A restart whose consumer is already as a create would leave it looks it up
// and binds: no create, which the server would write to disk. Anything else
// on the consumer, a setting the worker leaves to the server's default
// included, is set again by the create.
TEST_F(ClientTest, RestartSkipsTheCreateOfAConsumerAlreadySettled) {
  natsConnection* raw = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&raw, server_->url().c_str()), NATS_OK);
  std::unique_ptr<natsConnection, void (*)(natsConnection*)> own_raw(raw, natsConnection_Destroy);
  natsSubscription* watch = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&watch, raw, "$JS.API.CONSUMER.>"), NATS_OK);
  std::unique_ptr<natsSubscription, void (*)(natsSubscription*)> own_watch(watch, natsSubscription_Destroy);
  ASSERT_EQ(natsConnection_Flush(raw), NATS_OK);
  // The consumer requests a Connect made, in order, by their first three
  // subject tokens after the API prefix ("CONSUMER.INFO", "CONSUMER.CREATE").
  auto requests_of_a_connect = [&] {
    std::vector<std::string> seen;
    EXPECT_TRUE(MustConnect(WorkerConfig(server_->url())));
    natsMsg* m = nullptr;
    while (natsSubscription_NextMsg(&m, watch, 300) == NATS_OK) {
      std::string subject = natsMsg_GetSubject(m);
      natsMsg_Destroy(m);
      subject = subject.substr(std::string_view("$JS.API.").size());
      seen.push_back(subject.substr(0, subject.find('.', subject.find('.') + 1)));
    }
    return seen;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(requests_of_a_connect(), (V{"CONSUMER.INFO", "CONSUMER.CREATE", "CONSUMER.INFO"}));
  EXPECT_EQ(requests_of_a_connect(), (V{"CONSUMER.INFO", "CONSUMER.INFO"}));

  // Changed behind the worker's back: the next start puts the default back.
  Inspector in(server_->url());
  auto before = in.Consumer("OSTREL_TASKS", "ostrel-agent");
  ASSERT_TRUE(before);
  const int64_t server_default = before->Config->MaxAckPending;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, raw, nullptr), NATS_OK);
  jsConsumerConfig changed = *before->Config;
  changed.MaxAckPending = 5;
  jsConsumerInfo* ci = nullptr;
  EXPECT_EQ(js_UpdateConsumer(&ci, js, "OSTREL_TASKS", &changed, nullptr, nullptr), NATS_OK);
  jsConsumerInfo_Destroy(ci);
  jsCtx_Destroy(js);
  natsMsg* update = nullptr;
  while (natsSubscription_NextMsg(&update, watch, 300) == NATS_OK) natsMsg_Destroy(update);
  EXPECT_EQ(requests_of_a_connect(), (V{"CONSUMER.INFO", "CONSUMER.CREATE", "CONSUMER.INFO"}));
  auto after = in.Consumer("OSTREL_TASKS", "ostrel-agent");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Config->MaxAckPending, server_default);
}

TEST_F(ClientTest, ConnectFailuresNameTheStepAndShowNoSecret) {
  ASSERT_TRUE(MustConnect(WorkerConfig(server_->url())));

  // A second durable over the same filter of a work-queue stream is refused.
  Config other = WorkerConfig(server_->url());
  other.consumer_name = "other";
  auto c = Connect(bg_, other, nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), StartsWith("nats create consumer \"other\": "));

  // A stream whose subjects overlap another stream's.
  Config clash = WorkerConfig(server_->url());
  clash.stream_name = "CLASH";
  c = Connect(bg_, clash, nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), StartsWith("nats create stream \"CLASH\": "));

  // Nobody listening; the URL is shown with its credentials masked.
  std::string dead = "nats://s3cret-token@127.0.0.1:1";
  c = Connect(bg_, WorkerConfig(dead), nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), StartsWith("nats connect nats://xxxxx@127.0.0.1:1: "));
  EXPECT_THAT(c.error().message(), Not(HasSubstr("s3cret")));

  // A context that has ended stops the set-up before the stream.
  auto [ended, cancel] = base::WithCancel(bg_);
  cancel();
  c = Connect(ended, WorkerConfig(server_->url()), nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled));
  EXPECT_THAT(c.error().message(), StartsWith("nats create stream \"OSTREL_TASKS\": "));
}

TEST(TokenTest, TokenIsRequiredAndWrongOnesFail) {
  // A comma belongs to the token: the client dials the URL as one address.
  auto s = NatsServer::Start({.token = "right,token"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  const std::string url = (*s)->url();
  const base::Context bg = base::Context::Background();

  // The token given apart or as the URL's user part; neither is ever logged
  // (the library reports a URL's token back in its connected URL).
  std::string lines;
  base::Logger log = base::Logger::JSON(
      {.level = base::Level::kDebug, .sink = [&](std::string_view l) { lines += l; }});
  Config good = WorkerConfig(url);
  good.token = "right,token";
  Config in_url = WorkerConfig("nats://right,token@" + url.substr(std::string("nats://").size()));
  for (const Config& cfg : {good, in_url}) {
    auto c = Connect(bg, cfg, &log);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_FALSE((*c)->Publish(bg, "ostrel.agent.1", "x"));
    (*c)->Close();
  }
  EXPECT_THAT(lines, HasSubstr(R"("msg":"nats connected","stream":"OSTREL_TASKS","consumer":"ostrel-agent","url":"nats://xxxxx@127.0.0.1:)"));
  EXPECT_THAT(lines, HasSubstr(R"("msg":"published","subject":"ostrel.agent.1","bytes":1})"));
  EXPECT_THAT(lines, HasSubstr(R"("msg":"nats connection closed"})"));
  EXPECT_THAT(lines, Not(HasSubstr("right")));

  for (const char* token : {"wrong-token", ""}) {
    Config bad = WorkerConfig(url);
    bad.token = token;
    auto b = Connect(bg, bad, nullptr);
    ASSERT_FALSE(b.ok()) << token;
    EXPECT_THAT(b.error().message(), StartsWith("nats connect " + url + ": "));
    EXPECT_THAT(b.error().message(), Not(HasSubstr("token")));
  }
}

TEST_F(ClientTest, PublishFetchAndAckRemovesTheMessage) {
  Config cfg = WorkerConfig(server_->url());
  cfg.ack_wait = 1s;
  cfg.poll_timeout = 2500ms;  // longer than the acknowledgement wait
  auto c = MustConnect(cfg);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->PublishRequest(bg_, "ostrel.agent.7", "reply.here", R"({"k":1})"));

  auto m = MustFetch(*c);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Subject(), "ostrel.agent.7");
  EXPECT_EQ(m->Data(), R"({"k":1})");
  auto reply = m->ReplyAddress();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, "reply.here");
  ASSERT_FALSE(m->Ack());

  // Acknowledged: not delivered again, even past the acknowledgement wait.
  auto again = c->Fetch(bg_);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().SameAs(eb::ErrNoMessage));
  Inspector in(server_->url());
  EXPECT_EQ(in.StoredMessages("OSTREL_TASKS"), 0u);
}

TEST_F(ClientTest, NakRedeliversUpToMaxDeliver) {
  auto c = MustConnect(WorkerConfig(server_->url()));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Publish(bg_, "ostrel.agent.1", "body"));
  for (int delivery = 1; delivery <= 3; ++delivery) {
    SCOPED_TRACE(delivery);
    auto m = MustFetch(*c);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Data(), "body");
    EXPECT_FALSE(m->Nak());
  }
  auto none = c->Fetch(bg_);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().SameAs(eb::ErrNoMessage));
  Inspector in(server_->url());
  auto ci = in.Consumer("OSTREL_TASKS", "ostrel-agent");
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->Delivered.Consumer, 3u);  // three deliveries of the one message
  EXPECT_EQ(in.StoredMessages("OSTREL_TASKS"), 1u);     // given up on, not acknowledged
}

TEST_F(ClientTest, InProgressKeepsALongStageFromRedelivery) {
  // Beats far apart from the acknowledgement wait, so that a thread held up
  // on a loaded machine does not let the message slip.
  Config cfg = WorkerConfig(server_->url());
  cfg.ack_wait = 2s;
  cfg.poll_timeout = 3s;
  auto c = MustConnect(cfg);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Publish(bg_, "ostrel.agent.1", "long"));
  auto m = MustFetch(*c);
  ASSERT_TRUE(m);
  {
    eb::Heartbeat hb(*m, 250ms, 1h);
    // Longer than the acknowledgement wait, yet not delivered again.
    auto during = c->Fetch(bg_);
    ASSERT_FALSE(during.ok());
    EXPECT_TRUE(during.error().SameAs(eb::ErrNoMessage));
  }
  // Once the beat stops, a message left unacknowledged comes back (when the
  // server next checks its pending messages).
  auto redelivered = MustFetch(*c);
  ASSERT_TRUE(redelivered);
  EXPECT_EQ(redelivered->Data(), "long");
  EXPECT_FALSE(redelivered->Ack());
}

TEST_F(ClientTest, ReplyAddressHeaderIsCaseSensitive) {
  auto c = MustConnect(WorkerConfig(server_->url()));
  ASSERT_TRUE(c);
  Inspector in(server_->url());
  in.PublishWithHeader("ostrel.agent.1", "x-ostrel-reply", "lower.case");
  in.PublishWithHeader("ostrel.agent.2", "X-Ostrel-Reply", "");
  for (const char* subject : {"ostrel.agent.1", "ostrel.agent.2"}) {
    auto m = MustFetch(*c);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Subject(), subject);
    auto reply = m->ReplyAddress();
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(base::Is(reply.error(), eb::ErrNoReplyAddress));
    EXPECT_EQ(reply.error().message(),
              std::string("eventbus: message has no reply address: on ") + subject);
    EXPECT_FALSE(m->Ack());
  }
}

TEST_F(ClientTest, PublishVariantsAndTheirFailures) {
  auto c = MustConnect(WorkerConfig(server_->url()));
  ASSERT_TRUE(c);
  Inspector in(server_->url());

  base::Error err = c->PublishRequest(bg_, "ostrel.agent.1", "", "x");
  EXPECT_TRUE(base::Is(err, eb::ErrNoReplyAddress));
  EXPECT_EQ(err.message(), "eventbus: message has no reply address: publishing to ostrel.agent.1");
  EXPECT_EQ(in.StoredMessages("OSTREL_TASKS"), 0u);

  // The same idempotency key within the window is stored once.
  EXPECT_FALSE(c->PublishUnique(bg_, "ostrel.task.1", "key-1", "a"));
  EXPECT_FALSE(c->PublishUnique(bg_, "ostrel.task.1", "key-1", "a"));
  EXPECT_FALSE(c->PublishUnique(bg_, "ostrel.task.1", "key-2", "b"));
  EXPECT_EQ(in.StoredMessages("OSTREL_TASKS"), 2u);

  err = c->Publish(bg_, "nowhere.captured", "x");
  EXPECT_TRUE(base::Is(err, ErrNoResponders)) << err.message();
  EXPECT_THAT(err.message(), StartsWith("publish to nowhere.captured: "));

  auto [ended, cancel] = base::WithCancel(bg_);
  cancel();
  err = c->Publish(ended, "ostrel.task.1", "x");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(in.StoredMessages("OSTREL_TASKS"), 2u);
}

TEST_F(ClientTest, FetchAfterTheContextEndedHandsTheMessageBack) {
  auto c = MustConnect(WorkerConfig(server_->url()));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Publish(bg_, "ostrel.agent.1", "x"));
  auto [ended, cancel] = base::WithCancel(bg_);
  cancel();
  auto m = c->Fetch(ended);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(base::Is(m.error(), base::ErrCanceled));
  EXPECT_EQ(m.error().message(), "fetch from ostrel-agent: context canceled");
  auto back = MustFetch(*c);  // negatively acknowledged: here again at once
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Data(), "x");
}

TEST_F(ClientTest, EveryOperationFailsAfterClose) {
  auto c = MustConnect(WorkerConfig(server_->url()));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Publish(bg_, "ostrel.agent.1", "x"));
  auto m = MustFetch(*c);
  ASSERT_TRUE(m);
  auto conn = c->CoreConn();
  ASSERT_TRUE(conn.ok());
  // A subscription open across the close is still released cleanly.
  auto open = conn->Subscribe("svc", [](const CoreMessage&) {});
  ASSERT_TRUE(open.ok());
  c->Close();
  c->Close();

  auto core = c->CoreConn();
  ASSERT_FALSE(core.ok());
  EXPECT_TRUE(core.error().SameAs(eb::ErrNotConnected));
  EXPECT_TRUE(conn->IsClosed());
  auto fetched = c->Fetch(bg_);
  auto requested = c->Request(bg_, "svc", "x");
  auto inbox = c->NewReplyInbox();
  auto held = conn->Request(bg_, "svc", "x");
  auto sub = conn->Subscribe("svc", [](const CoreMessage&) {});
  const std::pair<const char*, base::Error> cases[] = {
      {"fetch: ", fetched.error()},
      {"request svc: ", requested.error()},
      {"create reply inbox: ", inbox.error()},
      {"publish to s: ", c->Publish(bg_, "s", "x")},
      {"publish to s: ", c->PublishUnique(bg_, "s", "k", "x")},
      {"publish to s: ", c->PublishRequest(bg_, "s", "r", "x")},
      {"subscribe s: ", c->Subscribe(bg_, "s", [](eb::Message&) { return base::Error(); })},
      {"ack message on ostrel.agent.1: ", m->Ack()},
      {"nak message on ostrel.agent.1: ", m->Nak()},
      {"", held.error()},
      {"subscribe svc: ", sub.error()},
  };
  for (const auto& [prefix, err] : cases) {
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(base::Is(err, eb::ErrNotConnected)) << err.message();
    EXPECT_THAT(err.message(), StartsWith(prefix));
  }
}

// Waits, bounded, until a counter reaches a value.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST_F(ClientTest, CoreRequestReplyAndSubscriptions) {
  auto c = MustConnect(WorkerConfig(server_->url()));
  ASSERT_TRUE(c);
  auto conn = c->CoreConn();
  ASSERT_TRUE(conn.ok());

  // Two members of one queue group share the requests: each is answered once.
  Counter served;
  auto echo = [&](const CoreMessage& m) {
    served.Add();
    (void)m.Respond("echo:" + std::string(m.Data()));
  };
  auto q1 = conn->QueueSubscribe("svc.echo", "workers", echo);
  auto q2 = conn->QueueSubscribe("svc.echo", "workers", echo);
  ASSERT_TRUE(q1.ok() && q2.ok());
  for (int i = 0; i < 6; ++i) {
    auto [ctx, cancel] = base::WithTimeout(bg_, 5s);
    auto reply = c->Request(ctx, "svc.echo", std::to_string(i));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(*reply, "echo:" + std::to_string(i));
  }
  EXPECT_EQ(served.value(), 6);

  // A plain subscription sees a message without a reply subject; answering
  // it fails.
  Counter seen;
  std::atomic<bool> respond_failed{false};
  auto plain = conn->Subscribe("note.>", [&](const CoreMessage& m) {
    respond_failed = static_cast<bool>(m.Respond("x"));
    if (m.Subject() == "note.1" && m.Reply().empty()) seen.Add();
  });
  ASSERT_TRUE(plain.ok());
  ASSERT_FALSE(c->Publish(bg_, "ostrel.task.1", "ignored"));  // not on note.>
  natsConnection* raw = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&raw, server_->url().c_str()), NATS_OK);
  natsConnection_PublishString(raw, "note.1", "hello");
  natsConnection_Flush(raw);
  natsConnection_Destroy(raw);
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_TRUE(respond_failed);

  // Nobody listening any more: no responders, by identity.
  ASSERT_FALSE(q1->Unsubscribe());
  ASSERT_FALSE(q2->Unsubscribe());
  EXPECT_TRUE(q1->Unsubscribe());  // already removed
  auto none = c->Request(bg_, "svc.echo", "x");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrNoResponders)) << none.error().message();
  EXPECT_THAT(none.error().message(), StartsWith("request svc.echo: "));

  // A listener that never answers: the context's deadline ends the wait.
  auto silent = conn->Subscribe("svc.silent", [](const CoreMessage&) {});
  ASSERT_TRUE(silent.ok());
  auto [short_ctx, cancel] = base::WithTimeout(bg_, 200ms);
  auto late = c->Request(short_ctx, "svc.silent", "x");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded)) << late.error().message();
}

TEST_F(ClientTest, ReplyInboxReceivesTheAnswerToARequestMessage) {
  // The requester's side: replies are published into JetStream too, so a
  // stream must capture the inbox subjects.
  Config cfg = WorkerConfig(server_->url());
  cfg.subjects.push_back("_INBOX.>");
  auto c = MustConnect(cfg);
  ASSERT_TRUE(c);

  auto inbox = c->NewReplyInbox();
  ASSERT_TRUE(inbox.ok()) << inbox.error().message();
  const std::string subject((*inbox)->Subject());
  EXPECT_THAT(subject, StartsWith("_INBOX."));

  // Nothing yet: the wait ends with the context.
  {
    auto [ctx, cancel] = base::WithTimeout(bg_, 150ms);
    auto early = (*inbox)->Next(ctx);
    ASSERT_FALSE(early.ok());
    EXPECT_TRUE(base::Is(early.error(), base::ErrDeadlineExceeded));
    EXPECT_EQ(early.error().message(), "await reply on " + subject + ": context deadline exceeded");
  }

  ASSERT_FALSE(c->PublishRequest(bg_, "ostrel.agent.9", subject, "question"));
  auto m = MustFetch(*c);
  ASSERT_TRUE(m);
  auto to = m->ReplyAddress();
  ASSERT_TRUE(to.ok());
  ASSERT_FALSE(c->Publish(bg_, *to, "answer"));
  ASSERT_FALSE(m->Ack());

  auto [ctx, cancel] = base::WithTimeout(bg_, 5s);
  auto answer = (*inbox)->Next(ctx);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, "answer");
  EXPECT_FALSE((*inbox)->Close());

  // An inbox closed before any reply.
  auto unused = c->NewReplyInbox();
  ASSERT_TRUE(unused.ok());
  EXPECT_NE((*unused)->Subject(), subject);
  EXPECT_FALSE((*unused)->Close());
}

TEST_F(ClientTest, SubscribeConsumesAFilteredViewUntilTheContextEnds) {
  std::string lines;
  base::Logger log = base::Logger::JSON({.sink = [&](std::string_view l) { lines += l; }});
  auto c = Connect(bg_, WorkerConfig(server_->url()), &log);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_FALSE((*c)->Publish(bg_, "ostrel.task.1", "one"));
  ASSERT_FALSE((*c)->Publish(bg_, "ostrel.task.2", "two"));
  ASSERT_FALSE((*c)->Publish(bg_, "ostrel.agent.1", "not for this view"));

  auto [ctx, cancel] = base::WithTimeout(bg_, 20s);
  std::vector<std::string> got;
  base::Error err = (*c)->Subscribe(ctx, "ostrel.task.>", [&, cancel = cancel](eb::Message& m) {
    got.emplace_back(m.Data());
    if (got.size() == 1) return base::Error::New("first attempt fails");  // nak: again
    if (got.size() == 3) cancel();
    return base::Error();
  });
  EXPECT_FALSE(err);
  // The failed first attempt came back; the agent message is not in this view.
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("one", "one", "two"));
  EXPECT_THAT(lines, HasSubstr(R"("msg":"message handler failed","subject":"ostrel.task.1","error":"first attempt fails"})"));
}

TEST_F(ClientTest, SubscribeOutlivesAHandlerSlowerThanTheServersInactivityLimit) {
  auto c = MustConnect(WorkerConfig(server_->url()));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Publish(bg_, "ostrel.task.1", "slow"));
  auto [ctx, cancel] = base::WithTimeout(bg_, 30s);
  std::vector<std::string> got;
  base::Error err = c->Subscribe(ctx, "ostrel.task.>", [&, cancel = cancel](eb::Message& m) {
    got.emplace_back(m.Data());
    if (got.size() == 1) {
      // Busy past the five seconds after which the server removes an unnamed
      // consumer that shows no interest: the time spent is what is tested.
      (void)bg_.Sleep(6s);
      EXPECT_FALSE(c->Publish(bg_, "ostrel.task.2", "next"));
    } else {
      cancel();
    }
    return base::Error();
  });
  EXPECT_FALSE(err);
  EXPECT_THAT(got, ::testing::ElementsAre("slow", "next"));
}

}  // namespace
}  // namespace ostrel::infrastructure::eventbus::nats
