// The worker process at shutdown and against stage requests whose reply
// subject would steer it: the test build of the worker with the real
// agent-stage handling, a private nats-server and a loopback vendor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/nats_inspect.h"
#include "base/testsupport/nats_server.h"
#include "base/testsupport/temp.h"
#include "cmd/ostrel-agent/reply_reader.h"
#include "cmd/ostrel-agent/testagent_support.h"
#include "internal/infrastructure/eventbus/nats/client.h"

namespace ostrel::worker {
namespace {

namespace eb = ::ostrel::eventbus;
namespace nats = ::ostrel::infrastructure::eventbus::nats;
using base::testsupport::FakeHttpServer;
using base::testsupport::NatsInspector;
using base::testsupport::NatsServer;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kStream[] = "OSTREL_TASKS";
constexpr char kConsumer[] = "ostrel-agent";

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class WorkerShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = NatsServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    auto replies = nats::Connect(bg_,
                                 {.url = server_->url(), .stream_name = "REPLIES", .subjects = {"ostrel.reply.>"},
                                  .consumer_name = "reader", .filter_subject = "ostrel.reply.>", .poll_timeout = 1s},
                                 nullptr);
    ASSERT_TRUE(replies.ok()) << replies.error().message();
    replies_ = std::move(*replies);
    auto conn = nats::Dial(server_->url(), "");
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = *conn;
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (auto& w : workers_) ADD_FAILURE() << "worker log:\n" << w->log();
  }

  // The test build of the worker with the real stage handling, ready; none
  // (and a failure) when it did not start.
  testagent::Process* StartWorker(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {"NATS_URL=" + server_->url(), "OSTREL_TESTAGENT_STAGES=agent",
                                    "OSTREL_TESTAGENT_POLL_MS=300", "PATH=" + std::string(getenv("PATH"))};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto w = testagent::Process::Start(OSTREL_TESTAGENT_BIN, env);
    if (!w.ok()) {
      ADD_FAILURE() << w.error().message();
      return nullptr;
    }
    workers_.push_back(std::move(*w));
    if (!workers_.back()->Await("ostrel-agent ready")) {
      ADD_FAILURE() << "not ready";
      return nullptr;
    }
    return workers_.back().get();
  }

  // A read-only stage whose model is served by `vendor`.
  std::string StageBody(int64_t task, const FakeHttpServer& vendor) {
    const std::string id = std::to_string(task);
    return R"({"task_id":)" + id + R"(,"attempt":1,"stage":"review","workspace":)" +
           *base::json::Marshal(workspace_.path()) + R"(,"request":{"version":1,"task_id":)" + id +
           R"(,"attempt":1,"stage":"review","model":"v/m","mission":"Look around.","read_only":true,)"
           R"("budget":{"max_steps":2}},"providers":{"v":{"class":"openai-compatible","base_url":)" +
           *base::json::Marshal(vendor.url() + "/v1") + "}}}";
  }

  static void Answer(FakeHttpServer& vendor, bool hold) {
    vendor.Reply("POST", "/v1/chat/completions",
                 testagent::ToolCallsCompletion({{"finish", R"({"status":"passed","summary":"Looked."})"}}, hold));
  }

  static bool AwaitVendor(const FakeHttpServer& vendor, size_t n) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    return vendor.WaitRequests(ctx, n);
  }

  // True once no worker takes task runs any more: the signal was taken.
  bool AwaitTaskRunsClosed() {
    for (int i = 0; i < 50; ++i) {
      auto [ctx, cancel] = base::WithTimeout(bg_, 2s);
      auto r = conn_.Request(ctx, "ostrel.taskrun.1", "not json");
      if (!r.ok() && base::Is(r.error(), nats::ErrNoResponders)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The next reply as "subject body", acknowledged; "no reply" after a bounded wait.
  std::string NextReply() {
    return testagent::NextReply(*replies_, bg_);
  }

  NatsInspector::ConsumerInfo Consumer() {
    NatsInspector in(server_->url());
    return in.Consumer(kStream, kConsumer);
  }

  base::Context bg_ = base::Context::Background();
  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<nats::Client> replies_;
  nats::Conn conn_;
  base::testsupport::TempDir workspace_;
  std::vector<std::unique_ptr<testagent::Process>> workers_;
};

TEST_F(WorkerShutdownTest, AStageWhoseVendorAnswersDuringTheGraceIsAnsweredOnce) {
  FakeHttpServer vendor;
  Answer(vendor, /*hold=*/true);
  testagent::Process* w = StartWorker();
  ASSERT_TRUE(w);
  ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.1", "ostrel.reply.1", StageBody(1, vendor)));
  ASSERT_TRUE(AwaitVendor(vendor, 1));

  ASSERT_EQ(kill(w->pid(), SIGTERM), 0);
  ASSERT_TRUE(AwaitTaskRunsClosed());
  std::this_thread::sleep_for(2s);  // the vendor answers two seconds after the signal
  vendor.Release();
  EXPECT_EQ(w->Exit(60s), 0);

  std::string reply = NextReply();
  EXPECT_THAT(reply, HasSubstr(R"("stage":"review","status":"passed","stop_reason":"finished")"));
  EXPECT_THAT(reply, ::testing::StartsWith("ostrel.reply.1 "));
  // Acknowledged on its first delivery, and run once.
  auto ci = Consumer();
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->Delivered.Consumer, 1u);
  EXPECT_EQ(ci->NumAckPending, 0);
  EXPECT_EQ(ci->NumRedelivered, 0);
  EXPECT_EQ(NatsInspector(server_->url()).StoredMessages(kStream), 0u);
  EXPECT_EQ(vendor.Requests().size(), 1u);
  const std::string log = w->log();
  EXPECT_THAT(log, HasSubstr(R"("msg":"stage complete","task":1,"stage":"review","status":"passed")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"ostrel-agent shutting down")"));
  EXPECT_THAT(log, Not(HasSubstr("stopped for shutdown")));
  EXPECT_THAT(log, Not(HasSubstr("handle failed")));
}

TEST_F(WorkerShutdownTest, AStageStillRunningWhenTheGraceEndsIsStoppedAndDeliveredToAnotherWorker) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int signals;
    std::chrono::milliseconds exit_within;
  };
  const Case cases[] = {
      // A shortened grace keeps the test quick.
      {"the grace ends", {"OSTREL_TESTAGENT_GRACE_MS=2000"}, 1, 60s},
      // Well before the real grace would end.
      {"a second signal ends the grace", {}, 2, 10s},
  };
  int64_t task = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++task;
    const std::string reply_to = "ostrel.reply." + std::to_string(task);
    FakeHttpServer vendor;
    Answer(vendor, /*hold=*/true);  // a vendor that would answer only after a minute
    testagent::Process* first = StartWorker(c.env);
    ASSERT_TRUE(first);
    ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.1", reply_to, StageBody(task, vendor)));
    ASSERT_TRUE(AwaitVendor(vendor, 1));

    for (int i = 0; i < c.signals; ++i) {
      ASSERT_EQ(kill(first->pid(), SIGTERM), 0);
      ASSERT_TRUE(AwaitTaskRunsClosed());
    }
    EXPECT_EQ(first->Exit(c.exit_within), 0);
    const std::string log = first->log();
    EXPECT_THAT(log, HasSubstr(R"("level":"WARN","msg":"stage stopped for shutdown","task":)" +
                               std::to_string(task) + R"(,"attempt":1,"stage":"review"})"));
    EXPECT_THAT(log, Not(HasSubstr("stage complete")));
    EXPECT_THAT(log, Not(HasSubstr("handle failed")));

    // Another worker takes the message again, and its vendor answers.
    vendor.Release();
    testagent::Process* second = StartWorker();
    ASSERT_TRUE(second);
    EXPECT_THAT(NextReply(), HasSubstr(reply_to + R"( {"version":1,"result":{"version":1,"task_id":)" +
                                       std::to_string(task) + R"(,"attempt":1,"stage":"review","status":"passed")"));
    EXPECT_EQ(second->Terminate(), 0);
    // Nothing of the first worker's run was published.
    EXPECT_EQ(NatsInspector(server_->url()).StoredMessages("REPLIES"), 0u);
    EXPECT_EQ(vendor.Requests().size(), 2u);
  }
}

TEST_F(WorkerShutdownTest, AReplySubjectThatWouldSteerTheWorkerIsRefusedAndNotDeliveredAgain) {
  FakeHttpServer vendor;
  Answer(vendor, /*hold=*/false);
  testagent::Process* w = StartWorker();
  ASSERT_TRUE(w);
  // Work that the stream holds for others.
  ASSERT_FALSE(replies_->Publish(bg_, "ostrel.task.9", "queued work"));

  const std::vector<std::string> refused = {
      std::string("$JS.API.STREAM.PURGE.") + kStream, "$SYS.REQ.SERVER.PING", "ostrel.reply.*", "ostrel.>",
      // The wire protocol would split it at the blank.
      "ostrel.reply.1 $JS.API.STREAM.PURGE.OSTREL_TASKS"};
  int64_t task = 100;
  for (const std::string& reply_to : refused) {
    SCOPED_TRACE(reply_to);
    ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.1", reply_to, StageBody(++task, vendor)));
    EXPECT_TRUE(w->Await(R"("level":"WARN","msg":"stage reply subject refused","task":)" + std::to_string(task) +
                         R"(,"stage":"review","subject":"ostrel.agent.1","reply_to":)"));
  }
  // A request after them is served: each refused one was settled first.
  ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.1", "ostrel.reply.ok", StageBody(1, vendor)));
  EXPECT_THAT(NextReply(), HasSubstr(R"(ostrel.reply.ok {"version":1,"result":{"version":1,"task_id":1,)"));

  EXPECT_EQ(NatsInspector(server_->url()).StoredMessages(kStream), 1u);  // the queued work only
  auto ci = Consumer();
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->Delivered.Consumer, refused.size() + 1);
  EXPECT_EQ(ci->NumAckPending, 0);
  EXPECT_EQ(ci->NumRedelivered, 0);
  EXPECT_EQ(vendor.Requests().size(), 1u);  // none of the refused ones ran
  const std::string log = w->log();
  EXPECT_EQ(Count(log, "stage reply subject refused"), refused.size());
  EXPECT_EQ(Count(log, R"("msg":"processing stage")"), 1u);
  EXPECT_THAT(log, Not(HasSubstr("handle failed")));
}

}  // namespace
}  // namespace ostrel::worker
