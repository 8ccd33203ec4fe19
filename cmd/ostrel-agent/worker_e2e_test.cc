// The worker process end to end: the test build of the worker (the real
// start-up, loop and task-run handling, its mounted worktree in a temporary
// directory) against a private nats-server, the forge, store and worktree
// services faked over NATS (the worktree service doing real git work against
// a bare repository), and a loopback vendor.
#include "cmd/ostrel-agent/worker_e2e_fixture.h"

namespace ostrel::worker::e2e {
namespace {

using namespace std::chrono_literals;

// The service calls, in order, of a run that starts from a forge issue and ends in an open pull
// request. ServiceCalls() leaves out the store's stage updates, which UpdatedStages() checks
// instead. A chat task makes only four of these six calls.
const std::string kForgeBackedCalls[] = {
    std::string(worktreerpc::kPrepareSubject), std::string(forgerpc::kCommentSubject),
    std::string(worktreerpc::kPushSubject), std::string(forgerpc::kCreatePRSubject),
    std::string(storerpc::kTransitionSubject), std::string(forgerpc::kSetStateLabelSubject)};

// The task file has to be in the mount before StartWorker(), since its id decides at start-up
// which subject the worker listens on. Its id 42 and issue 7 match the defaults of TaskSpec.
TEST_F(WorkerE2ETest, ADedicatedWorkerTakesItsTaskFromRequestToPullRequest) {
  ASSERT_FALSE(base::testsupport::WriteFile(mount_.path() + "/task.json",
                                            R"({"id":42,"owner":"acme","repo":"widgets","issue_number":7})"));
  StartWorker();
  EXPECT_THAT(worker_->log(), HasSubstr(R"("level":"INFO","msg":"taskrun: dedicated per-task subscription","task":42})"));

  // Another task's subject has no worker.
  auto other = TaskRun("ostrel.taskrun.43", TaskRunBody({.id = 43}));
  // ErrNoResponders proves that nothing subscribes to the subject; a plain failure check would
  // also pass on a timeout.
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
  // The vendor script needs one completion for each model stage, the planner's finish and the
  // builder's write plus finish. The 2 iterations and 54 tokens are totals over both and appear
  // again in the pull request body below.
  EXPECT_EQ(r.task->iterations, 2);
  EXPECT_EQ(r.task->tokens_used, 54);

  EXPECT_THAT(ServiceCalls(), ::testing::ElementsAreArray(kForgeBackedCalls));
  // Repeated updates within a stage count once here. The order matters: commit-push comes before
  // diff-cap, so a change over the cap is already on the remote when the task parks.
  EXPECT_THAT(UpdatedStages(), ElementsAre("prepare", "repo-stages", "baseline", "plan", "build", "commit-push",
                                           "custom-gate", "diff-cap", "open-pr"));
  const auto prepare = fakes_->Of(worktreerpc::kPrepareSubject).at(0).As<worktreerpc::PrepareRequest>();
  // Comparing the whole request also pins the fields not named here to their defaults.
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
  // The "from" state is the status that TaskRunBody() sends, and the detail carries the same
  // number as pr_number above.
  EXPECT_EQ(fakes_->Of(storerpc::kTransitionSubject).at(0).As<storerpc::TransitionRequest>(),
            (storerpc::TransitionRequest{.task_id = 42, .from = "running", .to = "pr_open", .detail = "PR #1"}));
  const auto label = fakes_->Of(forgerpc::kSetStateLabelSubject).at(0).As<forgerpc::SetStateLabelRequest>();
  EXPECT_EQ(label.number, 7);
  EXPECT_EQ(label.label, "agent:pr");

  // The pushed branch holds the worker's one commit, the task file kept out.
  EXPECT_EQ(RemoteBranch(7), "Add greeting (ostrel)\n\nImplements #7\n--\nREADME.md\ngreeting.txt\n");
  EXPECT_THAT(worker_->log(), HasSubstr(R"("msg":"task run complete","task":42,"status":"pr_open")"));
}

// Shows that stage requests and task runs don't block each other: the task run must finish while
// the stage is still held, because the vendor is released only afterwards. If one waited for the
// other, TaskRun() would run into its 120-second limit.
TEST_F(WorkerE2ETest, ASharedWorkerServesAChatTaskBesideAStageRequest) {
  StartWorker({"OSTREL_TESTAGENT_STAGES=agent"});
  // The J delimiter is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_THAT(worker_->log(),
              HasSubstr(R"J("msg":"taskrun: shared queue-group subscription (no task.json found)"})J"));
  // A task file that is absent is a normal start, unlike the broken one in a later test, which is
  // logged as a warning.
  EXPECT_THAT(worker_->log(), Not(HasSubstr("unparseable")));

  // A stage request whose model answers only when released.
  auto bus = ReplyReader();
  ASSERT_TRUE(bus.ok()) << bus.error().message();
  // The hold applies to the stage's own path, so the planner and builder replies from SetUp()
  // still come at once.
  vendor_.Reply("POST", "/stage/v1/chat/completions", Finish("Looked.", /*hold=*/true));
  ASSERT_FALSE(PublishReviewStage(**bus));
  {
    // Without this wait the task run could finish before the stage had reached its model, and the
    // test would prove nothing about the two overlapping.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    ASSERT_TRUE(vendor_.WaitRequests(ctx, 1));
  }

  // While the stage waits for its model, a chat task runs to its pull request.
  auto reply = TaskRun("ostrel.taskrun.5", TaskRunBody({.id = 5, .issue = 0, .title = "Say hi", .source = "chat"}));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  taskrun::Response r = Decode(*reply);
  EXPECT_EQ(r.status, "pr_open");
  // With no issue behind the task there is nothing to comment on or label, so those two calls are
  // missing.
  EXPECT_THAT(ServiceCalls(), ElementsAre(worktreerpc::kPrepareSubject, worktreerpc::kPushSubject,
                                          forgerpc::kCreatePRSubject, storerpc::kTransitionSubject));
  EXPECT_EQ(fakes_->Of(forgerpc::kCreatePRSubject).at(0).As<forgerpc::CreatePRRequest>().body,
            "Wrote greeting.txt.\n\n---\n*workflow: implement · 2 iterations · 54 tokens*");
  // Issue 0 still names the branch, "ostrel/issue-0", but the commit message has no "Implements"
  // line, just as the pull request body above has no "Closes" line.
  EXPECT_EQ(RemoteBranch(0), "Say hi (ostrel)\n--\nREADME.md\ngreeting.txt\n");

  vendor_.Release();
  // Starts as an error so that the loop is entered. A Fetch() waits up to the reader's one-second
  // poll timeout, which gives the reply about a minute.
  base::Result<std::unique_ptr<eb::Message>> stage = eb::ErrNoMessage;
  for (int i = 0; i < 60 && !stage.ok(); ++i) stage = (*bus)->Fetch(base::Context::Background());
  ASSERT_TRUE(stage.ok()) << stage.error().message();
  EXPECT_THAT(std::string((*stage)->Data()), HasSubstr(R"("stage":"review","status":"passed")"));
  // The first recorded request is the stage's, since it was awaited before the task run was sent.
  // The request named only the variable, so the worker took the key from its own environment.
  EXPECT_EQ(vendor_.Requests().at(0).Header("Authorization"), std::string("Bearer ") + kApiKey);
}

TEST_F(WorkerE2ETest, ParksOnTheDiffCapAndOnAPushTheServiceRefuses) {
  StartWorker();
  // Takes the place of the one-line file from SetUp() for both runs below. Two added lines make a
  // diff of 2, one over the cap of 1.
  vendor_.Reply("POST", "/build/v1/chat/completions",
                ToolCallsCompletion({{"write", R"({"path":"greeting.txt","content":"hi\nthere\n"})"},
                           {"finish", R"({"status":"passed","summary":"Wrote greeting.txt."})"}}));
  {
    SCOPED_TRACE("the change is larger than the cap");
    auto reply = TaskRun("ostrel.taskrun.11", TaskRunBody({.id = 11, .issue = 11, .diff_cap = 1}));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    taskrun::Response r = Decode(*reply);
    // Parking on the cap is a regular outcome: it has a status of its own and leaves the error
    // empty.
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
  // The checks below read the first recorded call, which would otherwise still be the one of task
  // 11.
  fakes_->ClearCalls();
  {
    SCOPED_TRACE("the push is refused");
    fakes_->Then(worktreerpc::kPushSubject, fs::Answer::Refuse("pre-receive hook declined"));
    auto reply = TaskRun("ostrel.taskrun.12", TaskRunBody({.id = 12, .issue = 12}));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    taskrun::Response r = Decode(*reply);
    // A failed stage, unlike the cap, leaves the reply's status empty. The reason travels in the
    // task's park_reason, and the store is still told "parked" with the same text.
    EXPECT_EQ(r.status, "");
    EXPECT_EQ(r.error, "");
    ASSERT_TRUE(r.task);
    EXPECT_THAT(r.task->park_reason, StartsWith("stage commit-push: "));
    EXPECT_THAT(r.task->park_reason, HasSubstr("pre-receive hook declined"));
    const auto t = fakes_->Of(storerpc::kTransitionSubject).at(0).As<storerpc::TransitionRequest>();
    EXPECT_EQ(t.to, "parked");
    EXPECT_EQ(t.detail, r.task->park_reason);
    EXPECT_THAT(fakes_->Of(forgerpc::kCreatePRSubject), IsEmpty());
    // RemoteBranch() returns git's error text when the branch doesn't exist, so this shows that
    // nothing was pushed.
    EXPECT_THAT(RemoteBranch(12), HasSubstr("unknown revision"));
  }
}

TEST_F(WorkerE2ETest, RequestsThatAreNotTaskRunsAreAnsweredAndTheWorkerKeepsServing) {
  // The closing brace is missing, so the file exists but doesn't parse. The worker then falls back
  // to the shared subscription and logs the same line as when there is no file.
  ASSERT_FALSE(base::testsupport::WriteFile(mount_.path() + "/task.json", "{\"id\": 42"));
  StartWorker();
  std::string log = worker_->log();
  EXPECT_THAT(log, HasSubstr(R"("level":"WARN","msg":"task.json present but unparseable  --  falling back to shared queue subscription","err":)"));
  EXPECT_THAT(log, HasSubstr(R"J("msg":"taskrun: shared queue-group subscription (no task.json found)"})J"));

  // One body isn't JSON at all, the other is valid JSON with a null task; both must be answered as
  // decode errors, not left to time out.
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
  // Checked before the valid request below, which does call the services.
  EXPECT_THAT(fakes_->Calls(), IsEmpty());

  // A task run after them is served.
  fakes_->Then(worktreerpc::kPrepareSubject, fs::Answer::Refuse("no such repository"));
  // Refusing the first stage keeps this run short; a park_reason from "prepare" is enough to show
  // that the request was decoded and run.
  auto reply = TaskRun("ostrel.taskrun.42", TaskRunBody({}));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  taskrun::Response r = Decode(*reply);
  ASSERT_TRUE(r.task);
  EXPECT_THAT(r.task->park_reason, StartsWith("stage prepare: "));
}

TEST_F(WorkerE2ETest, SIGTERMDuringATaskRunWaitsForItsEndAndExitsZero) {
  StartWorker();
  vendor_.Reply("POST", "/build/v1/chat/completions", Finish("never", /*hold=*/true));
  // Declared before the thread that writes it, so that an early return from a failed assertion
  // joins the thread while this still exists.
  base::Result<std::string> reply = base::Error::New("no reply");
  std::jthread requester([&] { reply = TaskRun("ostrel.taskrun.42", TaskRunBody({})); });
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    ASSERT_TRUE(vendor_.WaitRequests(ctx, 2));  // the planner's, then the builder's
  }
  EXPECT_EQ(worker_->Terminate(), 0);
  // Tells TearDown() that the process is gone, so it doesn't terminate it a second time.
  exited_ = true;
  // The reply is written by the other thread and may be read only after this join.
  requester.join();
  // The run ended with the process context and was answered before the exit.
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  taskrun::Response r = Decode(*reply);
  // An interrupted run is neither parked nor finished: its status is empty and its task still
  // names the stage it was in.
  EXPECT_EQ(r.status, "");
  ASSERT_TRUE(r.task);
  EXPECT_EQ(r.task->stage, "build");
  std::string log = worker_->log();
  EXPECT_THAT(log, HasSubstr(R"("msg":"stage interrupted","workflow":"implement","repo":"acme/widgets","issue":7,"stage":"build")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"task run complete","task":42,"status":"")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"ostrel-agent shutting down")"));
  // Nothing was recorded as the run's end.
  EXPECT_THAT(ServiceCalls(), ElementsAre(worktreerpc::kPrepareSubject, forgerpc::kCommentSubject));
  // A git command cut off midway can leave this lock behind, and later commands that write the
  // index would fail on it.
  EXPECT_FALSE(std::filesystem::exists(mount_.path() + "/.git/index.lock"));
}

TEST_F(WorkerE2ETest, ABusConnectionClosedForGoodEndsTheWorkerWithStatusOne) {
  StartWorker();
  // The server comes back on its port with another token: the worker's
  // reconnection is refused until the client gives up.
  const std::string port = std::to_string(server_->port());
  // The port number was read before this, and the server must be stopped before another can bind
  // the same port.
  server_->Stop();
  auto other = ChildProcess::Spawn({"nats-server", "-a", "127.0.0.1", "-p", port, "--auth", "another-token"},
                                   {.capture_stdout = false, .capture_stderr = false});
  ASSERT_TRUE(other.ok()) << other.error().message();
  // No signal is sent: the worker has to end by itself once its client stops reconnecting. Status
  // 1 sets this apart from the 0 of a requested shutdown.
  EXPECT_EQ(worker_->Exit(120s), 1);
  exited_ = true;
  std::string log = worker_->log();
  EXPECT_THAT(log, HasSubstr(R"("level":"ERROR","msg":"bus connection lost","err":)"));
  // The clean-up still runs on the closed connection, so its failure is only a warning.
  EXPECT_THAT(log, HasSubstr(R"("level":"WARN","msg":"task run unsubscribe failed","err":)"));
  EXPECT_THAT(log, Not(HasSubstr("shutting down")));
  other->Stop(10s);
}

}  // namespace
}  // namespace ostrel::worker::e2e
