// The fixture of the worker's process tests: the test build of the worker
// (the real start-up, loop and task-run handling, its mounted worktree in a
// temporary directory) against a private nats-server, the forge, store and
// worktree services faked over NATS (the worktree service doing real git work
// against a bare repository), and a loopback vendor. For tests only.
#pragma once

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

namespace ostrel::worker::e2e {

namespace eb = ::ostrel::eventbus;
namespace fs = ::ostrel::natsrpc::fakeservices;
namespace nats = ::ostrel::infrastructure::eventbus::nats;
using base::testsupport::ChildProcess;
using base::testsupport::FakeHttpServer;
using testagent::ToolCallsCompletion;
using base::testsupport::FakeReply;
using base::testsupport::NatsServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

inline constexpr char kBusToken[] = "e2e-bus-t0ken";
inline constexpr char kApiKey[] = "sk-e2e-vendor-key";

inline std::string Json(const std::string& s) { return *base::json::Marshal(s); }

inline FakeReply Finish(const std::string& summary, bool hold = false) {
  return ToolCallsCompletion({{"finish", R"({"status":"passed","summary":)" + Json(summary) + "}"}}, hold);
}

struct TaskSpec {
  int64_t id = 42;
  int64_t issue = 7;
  std::string title = "Add greeting";
  std::string source = "github";
  int64_t diff_cap = 0;
  std::string repo = "widgets";           // of the owner "acme"
  std::string key_env = "OSTREL_E2E_KEY";  // the providers' api_key_env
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

  std::string Provider(const std::string& path, const std::string& key_env = "OSTREL_E2E_KEY") {
    return R"({"class":"openai-compatible","api_key_env":)" + Json(key_env) + R"(,"base_url":)" +
           Json(vendor_.url() + path) + "}";
  }

  std::string TaskRunBody(const TaskSpec& t) {
    return R"({"task":{"id":)" + std::to_string(t.id) +
           R"(,"owner":"acme","repo":)" + Json(t.repo) + R"(,"issue_number":)" + std::to_string(t.issue) +
           R"(,"title":)" + Json(t.title) + R"(,"body":"Please add a greeting file.","labels":"","status":"running","attempt":1,)"
           R"("source":)" + Json(t.source) + "}," +
           R"("repo":{"owner":"acme","name":)" + Json(t.repo) + R"(,"base":"main","gate":[["true"]],"ecosystem":"plain"},)"
           R"("cfg":{"models":{"planner":"plan/m","builder":"build/m"},"budgets":{"max_steps":4},)"
           R"("diff_cap_lines":)" + std::to_string(t.diff_cap) + "}," +
           R"("providers":{"plan":)" + Provider("/plan/v1", t.key_env) + R"(,"build":)" +
           Provider("/build/v1", t.key_env) + "}}";
  }

  // A JetStream client of its own that reads the envelopes of stage requests
  // from "ostrel.reply.>".
  base::Result<std::unique_ptr<nats::Client>> ReplyReader() {
    return nats::Connect(base::Context::Background(),
                         {.url = server_->url(), .token = kBusToken, .stream_name = "REPLIES",
                          .subjects = {"ostrel.reply.>"}, .consumer_name = "reader",
                          .filter_subject = "ostrel.reply.>", .poll_timeout = std::chrono::seconds(1)},
                         nullptr);
  }

  // Publishes a read-only "review" stage of task 3 in the fixture's
  // repository, answered on "ostrel.reply.3", its model the vendor's
  // "/stage/v1" with the API key in `key_env`.
  base::Error PublishReviewStage(nats::Client& bus, const std::string& key_env = "OSTREL_E2E_KEY") {
    return bus.PublishRequest(
        base::Context::Background(), "ostrel.agent.3", "ostrel.reply.3",
        R"({"task_id":3,"attempt":1,"stage":"review","workspace":)" + Json(repo_->work_dir()) +
            R"(,"request":{"version":1,"task_id":3,"attempt":1,"stage":"review","model":"stage/m",)"
            R"("mission":"Look around.","read_only":true,"budget":{"max_steps":2}},"providers":{"stage":)" +
            Provider("/stage/v1", key_env) + "}}");
  }

  // Sends a task-run request and gives the reply's body.
  base::Result<std::string> TaskRun(const std::string& subject, const std::string& body) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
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

}  // namespace ostrel::worker::e2e
