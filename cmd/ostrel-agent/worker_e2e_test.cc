// The worker process end to end: the test build of the worker (the real
// start-up, loop and task-run handling, its mounted worktree in a temporary
// directory) against a private nats-server, the forge, store and worktree
// services faked over NATS (the worktree service doing real git work against
// a bare repository), and a loopback vendor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/git_repo.h"
#include "base/testsupport/nats_server.h"
#include "base/testsupport/temp.h"
#include "cmd/ostrel-agent/testagent_support.h"
#include "internal/forgerpc/forgerpc.h"
#include "internal/infrastructure/eventbus/nats/client.h"
#include "internal/natsrpc/fakeservices/fakeservices.h"
#include "internal/natsrpc/fakeservices/git_worktrees.h"
#include "internal/storerpc/storerpc.h"
#include "internal/taskrun/taskrun.h"
#include "internal/worktreerpc/worktreerpc.h"

namespace ostrel::worker {
namespace {

namespace eb = ::ostrel::eventbus;
namespace fs = ::ostrel::natsrpc::fakeservices;
namespace nats = ::ostrel::infrastructure::eventbus::nats;
using base::testsupport::ChildProcess;
using base::testsupport::FakeHttpServer;
using testagent::ToolCallsCompletion;
using base::testsupport::FakeReply;
using base::testsupport::NatsServer;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kBusToken[] = "e2e-bus-t0ken";
constexpr char kApiKey[] = "sk-e2e-vendor-key";

std::string Json(const std::string& s) { return *base::json::Marshal(s); }

FakeReply Finish(const std::string& summary, bool hold = false) {
  return ToolCallsCompletion({{"finish", R"({"status":"passed","summary":)" + Json(summary) + "}"}}, hold);
}

struct TaskSpec {
  int64_t id = 42;
  int64_t issue = 7;
  std::string title = "Add greeting";
  std::string source = "github";
  int64_t diff_cap = 0;
};

class WorkerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = NatsServer::Start({.token = kBusToken});
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    auto fakes = fs::FakeServices::Start(server_->url(), kBusToken);
    ASSERT_TRUE(fakes.ok()) << fakes.error().message();
    fakes_ = std::move(*fakes);
    auto repo = base::testsupport::GitRepo::Create();
    ASSERT_TRUE(repo.ok()) << repo.error().message();
    repo_.emplace(std::move(*repo));
    ASSERT_TRUE(repo_->Commit("initial", {{"README.md", "fixture\n"}}).ok());
    ASSERT_FALSE(repo_->Push());
    fs::ServeWorktreesWithGit(*fakes_, mount_.path(), repo_->bare_dir());
    auto conn = nats::Dial(server_->url(), kBusToken);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = *conn;
    // The planner and the builder reach the vendor on paths of their own.
    vendor_.Reply("POST", "/plan/v1/chat/completions", Finish("Plan: add greeting.txt."));
    vendor_.Reply("POST", "/build/v1/chat/completions",
                  ToolCallsCompletion({{"write", R"({"path":"greeting.txt","content":"hi\n"})"},
                             {"finish", R"({"status":"passed","summary":"Wrote greeting.txt."})"}}));
  }

  void TearDown() override {
    if (worker_) {
      vendor_.Release();
      if (!exited_) worker_->Terminate();
      std::string log = worker_->log();
      // Nothing secret reaches the log, whatever the test did.
      EXPECT_THAT(log, Not(HasSubstr(kBusToken)));
      EXPECT_THAT(log, Not(HasSubstr(kApiKey)));
      if (HasFailure()) ADD_FAILURE() << "worker log:\n" << log;
    }
  }

  void StartWorker(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {"NATS_URL=" + server_->url(), std::string("NATS_TOKEN=") + kBusToken,
                                    std::string("OSTREL_E2E_KEY=") + kApiKey,
                                    "OSTREL_TESTAGENT_MOUNT=" + mount_.path(),
                                    "OSTREL_TESTAGENT_POLL_MS=300",
                                    "PATH=" + std::string(getenv("PATH"))};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto w = testagent::Process::Start(OSTREL_TESTAGENT_BIN, env);
    ASSERT_TRUE(w.ok()) << w.error().message();
    worker_ = std::move(*w);
    ASSERT_TRUE(worker_->Await("ostrel-agent ready")) << worker_->log();
  }

  std::string Provider(const std::string& path) {
    return R"({"class":"openai-compatible","api_key_env":"OSTREL_E2E_KEY","base_url":)" +
           Json(vendor_.url() + path) + "}";
  }

  std::string TaskRunBody(const TaskSpec& t) {
    return R"({"task":{"id":)" + std::to_string(t.id) +
           R"(,"owner":"acme","repo":"widgets","issue_number":)" + std::to_string(t.issue) +
           R"(,"title":)" + Json(t.title) + R"(,"body":"Please add a greeting file.","labels":"","status":"running","attempt":1,)"
           R"("source":)" + Json(t.source) + "}," +
           R"("repo":{"owner":"acme","name":"widgets","base":"main","gate":[["true"]],"ecosystem":"plain"},)"
           R"("cfg":{"models":{"planner":"plan/m","builder":"build/m"},"budgets":{"max_steps":4},)"
           R"("diff_cap_lines":)" + std::to_string(t.diff_cap) + "}," +
           R"("providers":{"plan":)" + Provider("/plan/v1") + R"(,"build":)" + Provider("/build/v1") + "}}";
  }

  // Sends a task-run request and gives the reply's body.
  base::Result<std::string> TaskRun(const std::string& subject, const std::string& body) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    return conn_.Request(ctx, subject, body);
  }

  static taskrun::Response Decode(const std::string& body) {
    taskrun::Response r;
    base::Error err = base::json::Unmarshal(body, r);
    EXPECT_FALSE(err) << err.message() << ": " << body;
    return r;
  }

  // The journal's subjects other than the store's updates, and the stage each
  // update recorded (each once, in order).
  std::vector<std::string> ServiceCalls() const {
    std::vector<std::string> out;
    for (const std::string& s : fakes_->CalledSubjects()) {
      if (s != storerpc::kUpdateSubject) out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> UpdatedStages() const {
    std::vector<std::string> out;
    for (const fs::Call& c : fakes_->Of(storerpc::kUpdateSubject)) {
      const std::string& stage = c.As<storerpc::UpdateRequest>().task.stage;
      if (out.empty() || out.back() != stage) out.push_back(stage);
    }
    return out;
  }

  // The remote's branch for an issue: its last commit's message and files,
  // or the git error.
  std::string RemoteBranch(int64_t issue) const {
    const std::string ref = "ostrel/issue-" + std::to_string(issue);
    auto msg = base::testsupport::RunGit(repo_->bare_dir(), {"log", "-1", "--format=%B", ref});
    if (!msg.ok()) return msg.error().message();
    auto files = base::testsupport::RunGit(repo_->bare_dir(), {"ls-tree", "-r", "--name-only", ref});
    return *msg + "--\n" + (files.ok() ? *files : files.error().message());
  }

  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<fs::FakeServices> fakes_;
  std::optional<base::testsupport::GitRepo> repo_;
  base::testsupport::TempDir mount_;
  FakeHttpServer vendor_;
  nats::Conn conn_;
  std::unique_ptr<testagent::Process> worker_;
  bool exited_ = false;
};

const std::string kForgeBackedCalls[] = {
    std::string(worktreerpc::kPrepareSubject), std::string(forgerpc::kCommentSubject),
    std::string(worktreerpc::kPushSubject), std::string(forgerpc::kCreatePRSubject),
    std::string(storerpc::kTransitionSubject), std::string(forgerpc::kSetStateLabelSubject)};

TEST_F(WorkerE2ETest, ADedicatedWorkerTakesItsTaskFromRequestToPullRequest) {
  ASSERT_FALSE(base::testsupport::WriteFile(mount_.path() + "/task.json",
                                            R"({"id":42,"owner":"acme","repo":"widgets","issue_number":7})"));
  StartWorker();
  EXPECT_THAT(worker_->log(), HasSubstr(R"("level":"INFO","msg":"taskrun: dedicated per-task subscription","task":42})"));

  // Another task's subject has no worker.
  auto other = TaskRun("ostrel.taskrun.43", TaskRunBody({.id = 43}));
  EXPECT_TRUE(!other.ok() && base::Is(other.error(), nats::ErrNoResponders));

  auto reply = TaskRun("ostrel.taskrun.42", TaskRunBody({}));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  taskrun::Response r = Decode(*reply);
  EXPECT_EQ(r.status, "pr_open");
  EXPECT_EQ(r.error, "");
  ASSERT_TRUE(r.task);
  EXPECT_EQ(r.task->pr_number, 1);
  EXPECT_EQ(r.task->branch, "ostrel/issue-7");
  EXPECT_EQ(r.task->plan, "Plan: add greeting.txt.");
  EXPECT_EQ(r.task->iterations, 2);
  EXPECT_EQ(r.task->tokens_used, 54);

  EXPECT_THAT(ServiceCalls(), ::testing::ElementsAreArray(kForgeBackedCalls));
  EXPECT_THAT(UpdatedStages(), ElementsAre("prepare", "repo-stages", "baseline", "plan", "build", "commit-push",
                                           "custom-gate", "diff-cap", "open-pr"));
  const auto prepare = fakes_->Of(worktreerpc::kPrepareSubject).at(0).As<worktreerpc::PrepareRequest>();
  EXPECT_EQ(prepare, (worktreerpc::PrepareRequest{.owner = "acme", .repo = "widgets", .base = "main", .issue = 7,
                                                  .title = "Add greeting",
                                                  .body = "Please add a greeting file."}));
  EXPECT_EQ(fakes_->Of(forgerpc::kCommentSubject).at(0).As<forgerpc::CommentRequest>().body,
            "**ostrel's plan** (review now if you want to veto  --  building starts immediately):\n\n"
            "Plan: add greeting.txt.");
  EXPECT_EQ(fakes_->Of(forgerpc::kCreatePRSubject).at(0).As<forgerpc::CreatePRRequest>(),
            (forgerpc::CreatePRRequest{.owner = "acme", .repo = "widgets", .title = "Add greeting (ostrel)",
                                       .head = "ostrel/issue-7", .base = "main",
                                       .body = "Wrote greeting.txt.\n\n---\n"
                                               "*workflow: implement · 2 iterations · 54 tokens*\n\nCloses #7"}));
  EXPECT_EQ(fakes_->Of(storerpc::kTransitionSubject).at(0).As<storerpc::TransitionRequest>(),
            (storerpc::TransitionRequest{.task_id = 42, .from = "running", .to = "pr_open", .detail = "PR #1"}));
  const auto label = fakes_->Of(forgerpc::kSetStateLabelSubject).at(0).As<forgerpc::SetStateLabelRequest>();
  EXPECT_EQ(label.number, 7);
  EXPECT_EQ(label.label, "agent:pr");

  // The pushed branch holds the worker's one commit, the task file kept out.
  EXPECT_EQ(RemoteBranch(7), "Add greeting (ostrel)\n\nImplements #7\n--\nREADME.md\ngreeting.txt\n");
  EXPECT_THAT(worker_->log(), HasSubstr(R"("msg":"task run complete","task":42,"status":"pr_open")"));
}

TEST_F(WorkerE2ETest, ASharedWorkerServesAChatTaskBesideAStageRequest) {
  StartWorker({"OSTREL_TESTAGENT_STAGES=agent"});
  EXPECT_THAT(worker_->log(),
              HasSubstr(R"J("msg":"taskrun: shared queue-group subscription (no task.json found)"})J"));
  EXPECT_THAT(worker_->log(), Not(HasSubstr("unparseable")));

  // A stage request whose model answers only when released.
  auto bus = nats::Connect(base::Context::Background(),
                           {.url = server_->url(), .token = kBusToken, .stream_name = "REPLIES",
                            .subjects = {"ostrel.reply.>"}, .consumer_name = "reader",
                            .filter_subject = "ostrel.reply.>", .poll_timeout = 1s},
                           nullptr);
  ASSERT_TRUE(bus.ok()) << bus.error().message();
  vendor_.Reply("POST", "/stage/v1/chat/completions", Finish("Looked.", /*hold=*/true));
  ASSERT_FALSE((*bus)->PublishRequest(
      base::Context::Background(), "ostrel.agent.3", "ostrel.reply.3",
      R"({"task_id":3,"attempt":1,"stage":"review","workspace":)" + Json(repo_->work_dir()) +
          R"(,"request":{"version":1,"task_id":3,"attempt":1,"stage":"review","model":"stage/m",)"
          R"("mission":"Look around.","read_only":true,"budget":{"max_steps":2}},"providers":{"stage":)" +
          Provider("/stage/v1") + "}}"));
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    ASSERT_TRUE(vendor_.WaitRequests(ctx, 1));
  }

  // While the stage waits for its model, a chat task runs to its pull request.
  auto reply = TaskRun("ostrel.taskrun.5", TaskRunBody({.id = 5, .issue = 0, .title = "Say hi", .source = "chat"}));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  taskrun::Response r = Decode(*reply);
  EXPECT_EQ(r.status, "pr_open");
  EXPECT_THAT(ServiceCalls(), ElementsAre(worktreerpc::kPrepareSubject, worktreerpc::kPushSubject,
                                          forgerpc::kCreatePRSubject, storerpc::kTransitionSubject));
  EXPECT_EQ(fakes_->Of(forgerpc::kCreatePRSubject).at(0).As<forgerpc::CreatePRRequest>().body,
            "Wrote greeting.txt.\n\n---\n*workflow: implement · 2 iterations · 54 tokens*");
  EXPECT_EQ(RemoteBranch(0), "Say hi (ostrel)\n--\nREADME.md\ngreeting.txt\n");

  vendor_.Release();
  base::Result<std::unique_ptr<eb::Message>> stage = eb::ErrNoMessage;
  for (int i = 0; i < 60 && !stage.ok(); ++i) stage = (*bus)->Fetch(base::Context::Background());
  ASSERT_TRUE(stage.ok()) << stage.error().message();
  EXPECT_THAT(std::string((*stage)->Data()), HasSubstr(R"("stage":"review","status":"passed")"));
  EXPECT_EQ(vendor_.Requests().at(0).Header("Authorization"), std::string("Bearer ") + kApiKey);
}

TEST_F(WorkerE2ETest, ParksOnTheDiffCapAndOnAPushTheServiceRefuses) {
  StartWorker();
  vendor_.Reply("POST", "/build/v1/chat/completions",
                ToolCallsCompletion({{"write", R"({"path":"greeting.txt","content":"hi\nthere\n"})"},
                           {"finish", R"({"status":"passed","summary":"Wrote greeting.txt."})"}}));
  {
    SCOPED_TRACE("the change is larger than the cap");
    auto reply = TaskRun("ostrel.taskrun.11", TaskRunBody({.id = 11, .issue = 11, .diff_cap = 1}));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    taskrun::Response r = Decode(*reply);
    EXPECT_EQ(r.status, "parked");
    EXPECT_EQ(r.error, "");
    const std::string detail = "diff is 2 changed lines (cap 1)  --  split the issue or approve manually";
    EXPECT_EQ(fakes_->Of(storerpc::kTransitionSubject).at(0).As<storerpc::TransitionRequest>(),
              (storerpc::TransitionRequest{.task_id = 11, .from = "running", .to = "parked", .detail = detail}));
    EXPECT_EQ(fakes_->Of(forgerpc::kSetStateLabelSubject).at(0).As<forgerpc::SetStateLabelRequest>().label,
              "agent:parked");
    auto comments = fakes_->Of(forgerpc::kCommentSubject);
    ASSERT_EQ(comments.size(), 2u);  // the plan, then the park
    EXPECT_EQ(comments[1].As<forgerpc::CommentRequest>().body,
              "**ostrel parked this task.**\n\n```\n" + detail + "\n```\n\nThe worktree is kept for inspection.");
    EXPECT_THAT(fakes_->Of(forgerpc::kCreatePRSubject), IsEmpty());
    // Pushed before the cap was measured.
    EXPECT_THAT(RemoteBranch(11), HasSubstr("greeting.txt"));
  }
  fakes_->ClearCalls();
  {
    SCOPED_TRACE("the push is refused");
    fakes_->Then(worktreerpc::kPushSubject, fs::Answer::Refuse("pre-receive hook declined"));
    auto reply = TaskRun("ostrel.taskrun.12", TaskRunBody({.id = 12, .issue = 12}));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    taskrun::Response r = Decode(*reply);
    EXPECT_EQ(r.status, "");
    EXPECT_EQ(r.error, "");
    ASSERT_TRUE(r.task);
    EXPECT_THAT(r.task->park_reason, StartsWith("stage commit-push: "));
    EXPECT_THAT(r.task->park_reason, HasSubstr("pre-receive hook declined"));
    const auto t = fakes_->Of(storerpc::kTransitionSubject).at(0).As<storerpc::TransitionRequest>();
    EXPECT_EQ(t.to, "parked");
    EXPECT_EQ(t.detail, r.task->park_reason);
    EXPECT_THAT(fakes_->Of(forgerpc::kCreatePRSubject), IsEmpty());
    EXPECT_THAT(RemoteBranch(12), HasSubstr("unknown revision"));
  }
}

TEST_F(WorkerE2ETest, RequestsThatAreNotTaskRunsAreAnsweredAndTheWorkerKeepsServing) {
  ASSERT_FALSE(base::testsupport::WriteFile(mount_.path() + "/task.json", "{\"id\": 42"));
  StartWorker();
  std::string log = worker_->log();
  EXPECT_THAT(log, HasSubstr(R"("level":"WARN","msg":"task.json present but unparseable  --  falling back to shared queue subscription","err":)"));
  EXPECT_THAT(log, HasSubstr(R"J("msg":"taskrun: shared queue-group subscription (no task.json found)"})J"));

  for (const std::string body : {"not json", R"({"task":null,"repo":{"owner":"acme","name":"widgets"}})"}) {
    SCOPED_TRACE(body);
    auto reply = TaskRun("ostrel.taskrun.42", body);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    taskrun::Response r = Decode(*reply);
    EXPECT_FALSE(r.task);
    EXPECT_EQ(r.status, "");
    EXPECT_THAT(r.error, StartsWith("decode taskrun request: "));
  }
  EXPECT_THAT(worker_->log(), HasSubstr(R"("level":"ERROR","msg":"taskrun decode failed")"));
  EXPECT_THAT(fakes_->Calls(), IsEmpty());

  // A task run after them is served.
  fakes_->Then(worktreerpc::kPrepareSubject, fs::Answer::Refuse("no such repository"));
  auto reply = TaskRun("ostrel.taskrun.42", TaskRunBody({}));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  taskrun::Response r = Decode(*reply);
  ASSERT_TRUE(r.task);
  EXPECT_THAT(r.task->park_reason, StartsWith("stage prepare: "));
}

TEST_F(WorkerE2ETest, SIGTERMDuringATaskRunWaitsForItsEndAndExitsZero) {
  StartWorker();
  vendor_.Reply("POST", "/build/v1/chat/completions", Finish("never", /*hold=*/true));
  base::Result<std::string> reply = base::Error::New("no reply");
  std::jthread requester([&] { reply = TaskRun("ostrel.taskrun.42", TaskRunBody({})); });
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    ASSERT_TRUE(vendor_.WaitRequests(ctx, 2));  // the planner's, then the builder's
  }
  EXPECT_EQ(worker_->Terminate(), 0);
  exited_ = true;
  requester.join();
  // The run ended with the process context and was answered before the exit.
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  taskrun::Response r = Decode(*reply);
  EXPECT_EQ(r.status, "");
  ASSERT_TRUE(r.task);
  EXPECT_EQ(r.task->stage, "build");
  std::string log = worker_->log();
  EXPECT_THAT(log, HasSubstr(R"("msg":"stage interrupted","workflow":"implement","repo":"acme/widgets","issue":7,"stage":"build")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"task run complete","task":42,"status":"")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"ostrel-agent shutting down")"));
  // Nothing was recorded as the run's end.
  EXPECT_THAT(ServiceCalls(), ElementsAre(worktreerpc::kPrepareSubject, forgerpc::kCommentSubject));
  EXPECT_FALSE(std::filesystem::exists(mount_.path() + "/.git/index.lock"));
}

TEST_F(WorkerE2ETest, ABusConnectionClosedForGoodEndsTheWorkerWithStatusOne) {
  StartWorker();
  // The server comes back on its port with another token: the worker's
  // reconnection is refused until the client gives up.
  const std::string port = std::to_string(server_->port());
  server_->Stop();
  auto other = ChildProcess::Spawn({"nats-server", "-a", "127.0.0.1", "-p", port, "--auth", "another-token"},
                                   {.capture_stdout = false, .capture_stderr = false});
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(worker_->Exit(120s), 1);
  exited_ = true;
  std::string log = worker_->log();
  EXPECT_THAT(log, HasSubstr(R"("level":"ERROR","msg":"bus connection lost","err":)"));
  EXPECT_THAT(log, HasSubstr(R"("level":"WARN","msg":"task run unsubscribe failed","err":)"));
  EXPECT_THAT(log, Not(HasSubstr("shutting down")));
  other->Stop(10s);
}

}  // namespace
}  // namespace ostrel::worker
