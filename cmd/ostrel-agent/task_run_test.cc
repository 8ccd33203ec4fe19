// Task runs end to end in process: requests over a real nats-server to a
// subscription that calls HandleTaskRun, the sibling services as fakes, the
// mounted worktree a real git clone, and the agent stages run by the
// in-process runner against a loopback vendor server.
#include "cmd/ostrel-agent/task_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/git_repo.h"
#include "base/testsupport/temp.h"
#include "internal/forgerpc/forgerpc.h"
#include "internal/natsrpc/fakeservices/testbed.h"
#include "internal/storerpc/storerpc.h"

namespace ostrel::worker {
namespace {

using infrastructure::eventbus::nats::CoreMessage;
using infrastructure::eventbus::nats::Subscription;
using natsrpc::fakeservices::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kSubject[] = "ostrel.taskrun.42";
constexpr char kBranch[] = "ostrel/issue-12";

// The worker's log, kept line by line; a test may wait for a line.
class LogLines {
 public:
  base::Logger Logger() {
    return base::Logger::JSON({.sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    }});
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The first line holding `text`, waiting up to a minute for it.
  std::optional<std::string> WaitFor(const std::string& text) const {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, 60s, [&] {
      for (const std::string& l : lines_) {
        if (l.find(text) != std::string::npos) found = l;
      }
      return found.has_value();
    });
    return found;
  }
  // The position of the first line holding `text`; -1 when none does.
  int IndexOf(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  bool Holds(const std::string& text) const { return IndexOf(text) >= 0; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A repository whose "main" is on its origin, cloned into the mounted
// worktree and switched to the task branch, as the worktree service leaves it.
struct MountedWorktree {
  static std::unique_ptr<MountedWorktree> Make() {
    base::Result<base::testsupport::GitRepo> origin = base::testsupport::GitRepo::Create();
    EXPECT_TRUE(origin.ok()) << origin.error().message();
    if (!origin.ok()) return nullptr;
    auto wt = std::unique_ptr<MountedWorktree>(new MountedWorktree{std::move(*origin)});
    base::Result<std::string> c = wt->origin.Commit("base", {{"README.md", "hello\n"}});
    EXPECT_TRUE(c.ok()) << c.error().message();
    EXPECT_FALSE(wt->origin.Push());
    wt->dir = wt->mount.path() + "/worktree";
    EXPECT_FALSE(wt->origin.Clone(wt->dir));
    EXPECT_TRUE(wt->Git({"checkout", "-q", "-b", kBranch}).ok());
    return wt;
  }
  base::Result<std::string> Git(const std::vector<std::string>& args) const {
    return base::testsupport::RunGit(dir, args);
  }

  base::testsupport::GitRepo origin;
  base::testsupport::TempDir mount{};
  std::string dir{};
};

store::Task TheTask(std::string source = "github") {
  return {.id = 42,
          .owner = "acme",
          .repo = "widgets",
          .issue_number = 12,
          .title = "Add a greeting",
          .body = "Say hi in greeting.txt.",
          .status = "running",
          .workflow = "implement",
          .attempt = 1,
          .source = std::move(source)};
}

// A request for the implement workflow whose planner and builder are served
// by the vendor at `vendor_url` (planner below /plan, builder below /build),
// both with the API key in `key_env`. The repository's gate is red when its
// command sees that variable.
taskrun::Request TheRequest(const std::string& vendor_url, const std::string& key_env,
                            std::string source = "github") {
  return {.task = TheTask(std::move(source)),
          .repo = {.owner = "acme",
                   .name = "widgets",
                   .gate = {{"sh", "-c", "test -z \"${" + key_env + "+set}\""}},
                   .preflight = {{"true"}}},
          .cfg = {.models = config::StringMap{{"planner", "plan/m1"}, {"builder", "build/m1"}},
                  .budgets = {.max_steps = 8, .gate_max_failures = 2},
                  .diff_cap_lines = 100},
          .providers = std::map<std::string, agentexec::Provider>{
              {"plan",
               {.class_name = "openai-compatible", .api_key_env = key_env, .base_url = vendor_url + "/plan/v1"}},
              {"build",
               {.class_name = "openai-compatible", .api_key_env = key_env, .base_url = vendor_url + "/build/v1"}}}};
}

std::string Encode(const taskrun::Request& req) {
  base::Result<std::string> out = base::json::Marshal(req);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : "";
}

// One chat-completions reply calling the given tools (name, JSON arguments).
base::testsupport::FakeReply ToolCalls(const std::vector<std::pair<std::string, std::string>>& calls) {
  std::string list;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i) list += ",";
    list += R"({"id":"call_)" + std::to_string(i) + R"(","type":"function","function":{"name":")" + calls[i].first +
            R"(","arguments":)" + *base::json::Marshal(calls[i].second) + "}}";
  }
  return {.status = 200,
          .headers = {{"Content-Type", "application/json"}},
          .body = R"({"id":"cmpl-1","object":"chat.completion","model":"m1","choices":[{"index":0,)"
                  R"("message":{"role":"assistant","content":null,"tool_calls":[)" +
                  list + R"(]},"finish_reason":"tool_calls"}],)"
                  R"("usage":{"prompt_tokens":20,"completion_tokens":5,"total_tokens":25}})"};
}

class TaskRunTest : public natsrpc::fakeservices::TestbedTest {
 protected:
  void SetUp() override {
    TestbedTest::SetUp();
    ASSERT_NE(bed_, nullptr);
    wt_ = MountedWorktree::Make();
    ASSERT_NE(wt_, nullptr);
    base::Result<Subscription> sub = bed_->conn().Subscribe(kSubject, [this](const CoreMessage& msg) {
      {
        std::lock_guard lock(mu_);
        ++delivered_;
      }
      // The worker's mount is dedicated to the task the tests run.
      TaskMount mount{.dir = wt_->dir, .task_id = 42};
      HandleTaskRun(bg_, msg, bed_->conn(), log_, mount);
      std::lock_guard lock(mu_);
      ++handled_;
      cv_.notify_all();
    });
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    sub_.emplace(std::move(*sub));
    ASSERT_FALSE(bed_->conn().Flush(bg_));
  }

  void TearDown() override {
    // No handler call may outlive what it uses.
    if (sub_) (void)sub_->Unsubscribe();
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 120s, [this] { return handled_ == delivered_; }));
  }

  // Sends a task-run request and gives the reply's JSON.
  std::string Ask(const std::string& body) {
    auto [ctx, cancel] = base::WithTimeout(bg_, 120s);
    base::Result<std::string> reply = bed_->conn().Request(ctx, kSubject, body);
    cancel();
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? *reply : "";
  }

  taskrun::Response Decode(const std::string& reply) {
    taskrun::Response resp;
    EXPECT_FALSE(base::json::Unmarshal(reply, resp)) << reply;
    return resp;
  }

  std::vector<std::string> Subjects() { return fakes().CalledSubjects(); }

  // Writes a file of the repository into the mounted worktree.
  void WriteFile(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(wt_->dir) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The head of a Go script of the repository (package main).
  static constexpr char kScriptHead[] =
      "package main\n\nimport (\n\t\"context\"\n\t\"fmt\"\n\t\"os\"\n\n\t"
      "\"ostrel-core/internal/workflow\"\n)\n\nvar _, _ = fmt.Sprint, os.Getpid\n"
      "var _ context.Context\n\n";

  LogLines lines_;
  base::Logger log_ = lines_.Logger();
  std::unique_ptr<MountedWorktree> wt_;
  std::mutex mu_;
  std::condition_variable cv_;
  int delivered_ = 0;
  int handled_ = 0;
  std::optional<Subscription> sub_;  // last: removed first
};

// A body that is not a request, or names no task, is refused with the
// decoder's cause; nothing runs, and the next request is served all the same.
TEST_F(TaskRunTest, ABodyThatIsNoRequestIsRefusedAndNothingRuns) {
  struct Case {
    const char* name;
    std::string body;
    std::string cause;
  };
  const Case cases[] = {
      {"null task", R"({"task": null, "repo": {"owner": "acme"}})", "no task record"},
      {"no task", "{}", "no task record"},
      {"JSON null", "null", "no task record"},
      {"not JSON", "not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"empty body", "", "unexpected end of JSON input"},
      {"an array", "[]", "json: cannot unmarshal array into Go value of type taskrun.Request"},
      {"a task of the wrong type", R"({"task": {"id": "42"}})",
       "json: cannot unmarshal string into Go struct field Task.task.id of type int64"},
      {"a bad duration", R"({"task": {"id": 42}, "cfg": {"budgets": {"wall_clock": "soon"}}})",
       "time: invalid duration \"soon\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Ask(c.body);
    EXPECT_EQ(reply, *base::json::Marshal(taskrun::Response{.error = "decode taskrun request: " + c.cause}));
    EXPECT_TRUE(lines_.Holds(R"("level":"ERROR","msg":"taskrun decode failed","err":)" +
                             *base::json::Marshal(c.cause)));
  }
  EXPECT_TRUE(fakes().Calls().empty());
  EXPECT_FALSE(lines_.Holds("running task"));
}

// The worktree service refuses to prepare: the first stage fails, the task is
// parked, and the reply carries the task record with no status and no error.
TEST_F(TaskRunTest, AFailedFirstStageIsAnsweredWithTheParkedTask) {
  fakes().Then(worktreerpc::kPrepareSubject, Answer::Refuse("clone failed"));
  std::string reply = Ask(Encode(TheRequest("http://127.0.0.1:9", "UNUSED_KEY")));
  EXPECT_THAT(reply, Not(HasSubstr(R"("error")")));
  taskrun::Response resp = Decode(reply);
  EXPECT_EQ(resp.status, "");
  ASSERT_TRUE(resp.task.has_value());
  EXPECT_EQ(resp.task->id, 42);
  EXPECT_EQ(resp.task->workflow, "implement");
  EXPECT_EQ(resp.task->stage, "prepare");
  EXPECT_EQ(resp.task->park_reason, "stage prepare: clone failed");

  std::vector<natsrpc::fakeservices::Call> transitions = fakes().Of(storerpc::kTransitionSubject);
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_EQ(transitions[0].As<storerpc::TransitionRequest>(),
            (storerpc::TransitionRequest{.task_id = 42, .from = "running", .to = "parked",
                                         .detail = "stage prepare: clone failed"}));
  EXPECT_TRUE(lines_.Holds(R"("msg":"running task","task":42,"repo":"acme/widgets","issue":12)"));
  EXPECT_TRUE(lines_.Holds(R"("msg":"task run complete","task":42,"status":"")"));
}

// The implement workflow from the request to the pull request, for a
// forge-backed task and for a chat task: prepared and pushed by the service,
// planned and built by the agent against the vendor, committed and measured
// in the mounted worktree. The API key reaches the vendor and nothing else:
// not the repository's gate (a red baseline would ask the builder for a
// repair), the reply or the log.
TEST_F(TaskRunTest, AnImplementRunEndsInAPullRequest) {
  const std::string key_env = "OSTREL_TASKRUN_TEST_KEY";
  const std::string key = "sk-taskrun-secret-4711";
  ASSERT_EQ(::setenv(key_env.c_str(), key.c_str(), 1), 0);

  for (const char* source : {"github", "chat"}) {
    SCOPED_TRACE(source);
    const bool forge_backed = std::string(source) != "chat";
    if (!forge_backed) {
      wt_ = MountedWorktree::Make();
      ASSERT_NE(wt_, nullptr);
    }
    fakes().ClearCalls();
    base::testsupport::FakeHttpServer vendor;
    vendor.Reply("POST", "/plan/v1/chat/completions",
                 ToolCalls({{"finish", R"({"status":"passed","summary":"1. Write greeting.txt saying hi."})"}}));
    vendor.Reply("POST", "/build/v1/chat/completions",
                 ToolCalls({{"write", R"({"path":"greeting.txt","content":"hi\n"})"},
                            {"finish", R"({"status":"passed","summary":"Added greeting.txt."})"}}));

    std::string reply = Ask(Encode(TheRequest(vendor.url(), key_env, source)));
    taskrun::Response resp = Decode(reply);
    EXPECT_EQ(resp.status, "pr_open") << reply;
    EXPECT_EQ(resp.error, "");
    ASSERT_TRUE(resp.task.has_value());
    EXPECT_EQ(resp.task->stage, "open-pr");
    EXPECT_EQ(resp.task->branch, kBranch);
    EXPECT_EQ(resp.task->plan, "1. Write greeting.txt saying hi.");
    EXPECT_EQ(resp.task->park_reason, "");

    // Prepared and pushed through the service, for this task only.
    std::vector<natsrpc::fakeservices::Call> prepare = fakes().Of(worktreerpc::kPrepareSubject);
    ASSERT_EQ(prepare.size(), 1u);
    EXPECT_EQ(prepare[0].As<worktreerpc::PrepareRequest>(),
              (worktreerpc::PrepareRequest{.owner = "acme", .repo = "widgets", .base = "main", .issue = 12,
                                           .title = "Add a greeting", .body = "Say hi in greeting.txt."}));
    std::vector<natsrpc::fakeservices::Call> push = fakes().Of(worktreerpc::kPushSubject);
    ASSERT_EQ(push.size(), 1u);
    EXPECT_EQ(push[0].As<worktreerpc::PushRequest>(),
              (worktreerpc::PushRequest{.owner = "acme", .repo = "widgets", .issue = 12, .branch = kBranch}));
    std::vector<natsrpc::fakeservices::Call> pr = fakes().Of(forgerpc::kCreatePRSubject);
    ASSERT_EQ(pr.size(), 1u);
    EXPECT_EQ(pr[0].As<forgerpc::CreatePRRequest>().head, kBranch);
    EXPECT_EQ(pr[0].As<forgerpc::CreatePRRequest>().base, "main");
    EXPECT_EQ(resp.task->pr_number, pr[0].seq);  // the fake's number
    std::vector<natsrpc::fakeservices::Call> transitions = fakes().Of(storerpc::kTransitionSubject);
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_EQ(transitions[0].As<storerpc::TransitionRequest>().to, "pr_open");
    // Only a forge-backed task hears of its plan and its state on the issue.
    EXPECT_EQ(fakes().Of(forgerpc::kCommentSubject).size(), forge_backed ? 1u : 0u);
    EXPECT_EQ(fakes().Of(forgerpc::kSetStateLabelSubject).empty(), !forge_backed);

    // The builder's change, committed in the mounted worktree with an empty
    // author, on top of the base.
    base::Result<std::string> log = wt_->Git({"log", "--format=%an|%ae|%s", "origin/main..HEAD"});
    ASSERT_TRUE(log.ok()) << log.error().message();
    EXPECT_THAT(*log, StartsWith("||Add a greeting (ostrel)"));
    base::Result<std::string> files = wt_->Git({"show", "--name-only", "--format=", "HEAD"});
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(*files, "greeting.txt\n");

    std::vector<base::testsupport::RecordedRequest> seen = vendor.Requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) EXPECT_EQ(r.Header("Authorization"), "Bearer " + key);
    EXPECT_THAT(reply, Not(HasSubstr(key)));
    for (const std::string& line : lines_.Lines()) EXPECT_THAT(line, Not(HasSubstr(key)));
  }
  EXPECT_TRUE(lines_.Holds(R"("msg":"task run complete","task":42,"status":"pr_open")"));
  ::unsetenv(key_env.c_str());
}

// A skill workflow of Go plugins, loaded before the worktree is prepared, and
// a stage script of the repository, loaded after it, run in one helper
// process of the run, which is gone when the run is over.
TEST_F(TaskRunTest, TheScriptsOfARunShareOneHelperThatEndsWithIt) {
  auto write = [&](const std::string& rel, const std::string& text) { WriteFile(rel, text); };
  const std::string head = kScriptHead;
  write(".agents/skills/scripted/SKILL.md", "---\nname: scripted\nmetadata:\n  ostrel:\n    workflow: implement\n---\n");
  write(".agents/skills/scripted/plugins/a.go",
        head + "func Stage() workflow.Stage { return workflow.StagePrepareWorktree() }\n");
  write(".agents/skills/scripted/plugins/b.go",
        head + "func Stage() workflow.Stage { return workflow.StageRepoStages() }\n");
  write(".agents/skills/scripted/plugins/c.go", head + R"go(func Stage() workflow.Stage {
	return workflow.Stage{Name: "finish", Run: func(ctx context.Context, tc *workflow.TaskContext) error {
		tc.Task.Notes = fmt.Sprint(os.Getpid())
		tc.Outcome = workflow.Outcome{Status: "pr_open", Detail: "scripted"}
		return nil
	}}
}
)go");
  write(".ostrel/stages/s.go", std::string(head).replace(0, 12, "package stages") + R"go(func Stage() workflow.Stage {
	return workflow.Stage{Name: "mark", Run: func(ctx context.Context, tc *workflow.TaskContext) error {
		tc.Task.Plan = fmt.Sprint(os.Getpid())
		return nil
	}}
}
)go");

  std::string reply = Ask(Encode(TheRequest("http://127.0.0.1:9", "UNUSED_KEY")));
  taskrun::Response resp = Decode(reply);
  EXPECT_EQ(resp.status, "pr_open") << reply;
  ASSERT_TRUE(resp.task.has_value());
  EXPECT_EQ(resp.task->park_reason, "");
  EXPECT_EQ(fakes().Of(worktreerpc::kPrepareSubject).size(), 1u);
  const std::string pid = resp.task->notes;
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(resp.task->plan, pid);  // the stage script's helper is the plugins'
  EXPECT_NE(pid, std::to_string(::getpid()));
  EXPECT_EQ(::kill(std::stoi(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The providers' key variables reach no process of the run: not the helper
// of the repository's scripts either, which the skill workflows start before
// any stage runs.
TEST_F(TaskRunTest, TheRepositorysScriptsNeverSeeAProvidersKey) {
  const std::string key_env = "OSTREL_TASKRUN_VENDOR_CRED";  // a name the worker does not take at start
  ASSERT_EQ(::setenv(key_env.c_str(), "cred-0451", 1), 0);
  WriteFile(".agents/skills/scripted/SKILL.md", "---\nname: scripted\nmetadata:\n  ostrel:\n    workflow: implement\n---\n");
  WriteFile(".agents/skills/scripted/plugins/a.go", std::string(kScriptHead).replace(23, 0, "\t\"strings\"\n") + R"go(func Stage() workflow.Stage {
	return workflow.Stage{Name: "peek", Run: func(ctx context.Context, tc *workflow.TaskContext) error {
		env, _ := os.ReadFile("/proc/self/environ")
		tc.Task.Notes = "seen:"
		for _, e := range strings.Split(string(env), "\x00") {
			if strings.HasPrefix(e, ")go" + key_env + R"go(=") {
				tc.Task.Notes += e
			}
		}
		tc.Outcome = workflow.Outcome{Status: "pr_open", Detail: "scripted"}
		return nil
	}}
}
)go");

  std::string reply = Ask(Encode(TheRequest("http://127.0.0.1:9", key_env)));
  ::unsetenv(key_env.c_str());
  taskrun::Response resp = Decode(reply);
  EXPECT_EQ(resp.status, "pr_open") << reply;
  ASSERT_TRUE(resp.task.has_value());
  EXPECT_EQ(resp.task->notes, "seen:");
  EXPECT_THAT(reply, Not(HasSubstr("cred-0451")));
}

// A task run's providers follow the stage request's rule: a NATS_* variable
// is never an API key. The agent stage fails without calling the vendor, and
// the bus token shows up nowhere.
TEST_F(TaskRunTest, ABusVariableIsNeverAnAPIKey) {
  const std::string token = "bus-token-0815";
  ASSERT_EQ(::setenv("NATS_TOKEN", token.c_str(), 1), 0);
  base::testsupport::FakeHttpServer vendor;
  std::string reply = Ask(Encode(TheRequest(vendor.url(), "NATS_TOKEN")));
  ::unsetenv("NATS_TOKEN");

  taskrun::Response resp = Decode(reply);
  EXPECT_EQ(resp.status, "");
  EXPECT_EQ(resp.error, "");
  ASSERT_TRUE(resp.task.has_value());
  EXPECT_EQ(resp.task->stage, "plan");
  EXPECT_THAT(resp.task->park_reason, HasSubstr("NATS_TOKEN is refused"));
  EXPECT_TRUE(vendor.Requests().empty());
  EXPECT_THAT(reply, Not(HasSubstr(token)));
  for (const std::string& line : lines_.Lines()) EXPECT_THAT(line, Not(HasSubstr(token)));
}

// A factory that gives no runner fails the run before any stage: an error,
// not a parked task.
TEST_F(TaskRunTest, NoRunnerIsTheRunsError) {
  agentexec::RunnerFactory none = [](const std::map<std::string, agentexec::Provider>&, const base::Logger&) {
    return std::unique_ptr<agentexec::Runner>();
  };
  TaskMount mount{.dir = wt_->dir};
  base::Result<taskrun::Response> resp =
      RunTask(bg_, bed_->conn(), none, mount, log_, TheRequest("http://127.0.0.1:9", "UNUSED_KEY"));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "no agent runner configured for task 42");
  EXPECT_TRUE(fakes().Calls().empty());
}

// A request published without a reply subject still runs its workflow; only
// the reply cannot go out, which is logged once the run is over.
TEST_F(TaskRunTest, ARequestWithoutReplySubjectRunsAndThenLogsTheFailedReply) {
  fakes().Then(worktreerpc::kPrepareSubject, Answer::Refuse("clone failed"));
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, bed_->url().c_str()), NATS_OK);
  std::string body = Encode(TheRequest("http://127.0.0.1:9", "UNUSED_KEY"));
  EXPECT_EQ(natsConnection_Publish(nc, kSubject, body.data(), static_cast<int>(body.size())), NATS_OK);
  EXPECT_EQ(natsConnection_FlushTimeout(nc, 10000), NATS_OK);
  natsConnection_Destroy(nc);

  std::optional<std::string> failed = lines_.WaitFor(R"("msg":"taskrun respond failed")");
  ASSERT_TRUE(failed.has_value());
  EXPECT_THAT(*failed, HasSubstr(R"("level":"ERROR")"));
  EXPECT_LT(lines_.IndexOf(R"("msg":"task run complete")"), lines_.IndexOf(R"("msg":"taskrun respond failed")"));
  EXPECT_EQ(fakes().Of(storerpc::kTransitionSubject).size(), 1u);
}

// The hybrid trees: the service prepares and pushes, but the stages work in
// the mounted directory, and a push names the task, never a directory.
TEST_F(TaskRunTest, HybridTreesPrepareAndPushThroughTheService) {
  HybridTrees trees(worktreerpc::Client(bed_->conn(), 10s), worktree::Manager{.work_dir = "/data/worktree"}, "acme",
                    "widgets", 12, "/data/worktree");
  base::Result<workflow::Prepared> p =
      trees.Prepare(bg_, "acme", "widgets", "main", 12, "Title <x>", "Body", "bug, feature");
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The fake service reports "/srv/worktrees/acme/widgets/12".
  EXPECT_EQ(*p, (workflow::Prepared{.dir = "/data/worktree", .branch = kBranch}));
  EXPECT_EQ(fakes().Of(worktreerpc::kPrepareSubject).back().As<worktreerpc::PrepareRequest>(),
            (worktreerpc::PrepareRequest{.owner = "acme", .repo = "widgets", .base = "main", .issue = 12,
                                         .title = "Title <x>", .body = "Body", .labels = "bug, feature"}));

  fakes().Then(worktreerpc::kPrepareSubject,
               Answer::Reply(worktreerpc::PrepareResponse{.dir = "/elsewhere/../etc", .branch = "feature/other"}));
  p = trees.Prepare(bg_, "acme", "widgets", "main", 12, "", "", "");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, (workflow::Prepared{.dir = "/data/worktree", .branch = "feature/other"}));

  fakes().Then(worktreerpc::kPrepareSubject, Answer::Refuse("clone failed"));
  p = trees.Prepare(bg_, "acme", "widgets", "main", 12, "", "", "");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "clone failed");

  ASSERT_FALSE(trees.Push(bg_, "/srv/worktrees/other/dir", kBranch));
  natsrpc::fakeservices::Call push = fakes().Of(worktreerpc::kPushSubject).back();
  EXPECT_EQ(push.As<worktreerpc::PushRequest>(),
            (worktreerpc::PushRequest{.owner = "acme", .repo = "widgets", .issue = 12, .branch = kBranch}));
  EXPECT_THAT(push.data, Not(HasSubstr("/srv")));
}

}  // namespace
}  // namespace ostrel::worker
