#include "internal/workflow/feasibility.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/golden.h"
#include "base/testsupport/temp.h"
#include "internal/workflow/fakes/fakes.h"
#include "internal/workflow/stage_test_fixture.h"
#include "internal/workflow/stage_test_support.h"

namespace ostrel::workflow {
namespace {

using base::testsupport::FakeHttpServer;
using base::testsupport::ReadGoldenFile;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::CallOf;
using testing::Canonical;
using testing::Step;

constexpr base::Sentinel ErrForge{"forge unavailable"};
constexpr char kPRD[] = "Problem: parsing <html> & friends.\nNon-goals: 100% coverage {}.";
constexpr char kPRDComment[] =
    "**ostrel's PRD  --  awaiting your go/no-go.** Reply on this issue; I'll read your answer.\n\n";
constexpr char kWaiting[] = "PRD delivered, awaiting go/no-go";

// A passed run of the fake runner that recorded these decide arguments.
fakes::RunAnswer Decides(std::vector<std::string> args) {
  return [args = std::move(args)](const agentexec::Request& req) {
    agentexec::Result r = fakes::Echo(req);
    r.summary = "Assessed.";
    for (const std::string& a : args) r.captures["decide"].push_back({a});
    return agentexec::RunOutcome{r, {}};
  };
}

// A passed run of the fake runner whose summary is `summary`.
fakes::RunAnswer Summarises(std::string summary) {
  return [summary = std::move(summary)](const agentexec::Request& req) {
    agentexec::Result r = fakes::Echo(req);
    r.summary = summary;
    return agentexec::RunOutcome{r, {}};
  };
}

bool Offers(const vantry::chat::Request& req, std::string_view tool) {
  return std::any_of(req.tools.begin(), req.tools.end(), [&](const auto& t) { return t.name == tool; });
}

class FeasibilityTest : public StageTest {
 protected:
  FeasibilityTest() {
    tc.task.identity = "alice";
    tc.task.source = "github";
    tc.task.attempt = 1;
    tc.cfg.models = config::StringMap{{"planner", "local/planner-1"}, {"builder", "local/builder-1"}};
    tc.cfg.forge.host = "https://forge.example";
    tc.repo.preflight = {{"true"}};
    fakes.trees.prepare.Otherwise(Prepared{dir.path(), "ostrel/12-fix-the-parser"});
  }

  void RunFeasibility(const base::Context& ctx = base::Context::Background()) {
    workflow::Run(ctx, Feasibility(), tc);
  }

  // The next model step through the in-process runner, for a planner: the
  // request must offer read-only tools, and the decide tool exactly when
  // `decide_offered` (the assess run).
  void ScriptPlanner(testing::ScriptedAgent& agent, bool decide_offered, vantry::chat::Response step) {
    agent.provider->AddChat([decide_offered, step = std::move(step)](const base::Context&,
                                                                      const vantry::chat::Request& req)
                                -> base::Result<vantry::chat::Response> {
      EXPECT_FALSE(Offers(req, "write")) << "a builder was asked";
      EXPECT_TRUE(Offers(req, "read"));
      EXPECT_EQ(Offers(req, "decide"), decide_offered);
      return step;
    });
  }

  void UseWebhook(const FakeHttpServer& server) { tc.cfg.notify.webhook = server.url() + "/hooks/ostrel"; }

  base::testsupport::TempDir dir;
};

TEST_F(FeasibilityTest, Shape) {
  const Workflow wf = Feasibility();
  EXPECT_EQ(wf.name, "feasibility");
  EXPECT_THAT(testing::StageNames(wf), ElementsAre("prepare", "assess", "prd", "deliver"));
}

// A request that fits, through the in-process runner and the agent loop: the
// PRD is posted on the issue, the comment id kept to find the human's answer,
// the webhook told, and the task waits.
TEST_F(FeasibilityTest, FitThroughTheAgentLoop) {
  testing::ScriptedAgent agent = testing::ScriptedAgent::Make(tc.log);
  tc.agent = agent.runner.get();
  tc.cfg.models = config::StringMap{{"planner", testing::ScriptedAgent::kModel}};
  FakeHttpServer hook;
  hook.Reply("POST", "/hooks/ostrel", {.status = 204});
  UseWebhook(hook);
  fakes.forge.comment.Then(std::int64_t{4711});

  ScriptPlanner(agent, true,
                Step({CallOf("d1", "decide", R"({"fit":true,"reasons":"Fits the parser roadmap."})"),
                      CallOf("f1", "finish", R"({"status":"passed","summary":"Assessed: fits."})")},
                     20));
  ScriptPlanner(agent, false,
                Step({CallOf("f2", "finish", nlohmann::json{{"status", "passed"}, {"summary", kPRD}}.dump())}, 30));
  RunFeasibility();

  EXPECT_EQ(tc.outcome, (Outcome{"waiting_human", kWaiting}));
  EXPECT_EQ(tc.task.park_reason, "");
  ASSERT_TRUE(tc.decision);
  EXPECT_TRUE(tc.decision->fit);
  EXPECT_EQ(tc.decision->reasons, "Fits the parser roadmap.");
  EXPECT_EQ(tc.task.plan, kPRD);
  EXPECT_EQ(tc.task.watch_comment_id, 4711);
  EXPECT_EQ(tc.task.tokens_used, 50);

  // The assessment reached the requirements run.
  const std::vector<vantry::chat::Request> asked = agent.provider->requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_THAT(asked[0].messages.back().content, HasSubstr("Assess whether this feature request fits the project"));
  EXPECT_THAT(asked[1].messages.back().content,
              HasSubstr("<assessment>\nFits the parser roadmap.\n</assessment>\n\n"));

  EXPECT_THAT(fakes.log.Methods(),
              ElementsAre("store.Update", "trees.Prepare", "store.Update", "store.Update", "store.Update",
                          "forge.Comment", "store.Update", "store.Transition", "forge.SetStateLabel"));
  EXPECT_EQ(fakes.log.Of("forge.Comment")[0].args, (std::vector<std::string>{"acme", "widgets", "12",
                                                                              std::string(kPRDComment) + kPRD}));
  EXPECT_EQ(fakes.log.Of("store.Update").back().task->watch_comment_id, 4711);
  EXPECT_EQ(fakes.log.Of("store.Transition")[0].args,
            (std::vector<std::string>{"7", "running", "waiting_human", kWaiting}));
  EXPECT_EQ(fakes.log.Of("forge.SetStateLabel")[0].args[3], "agent:waiting");

  // The notice, byte for byte: keys in ascending order, HTML escaped as Go's
  // encoder does.
  const std::vector<base::testsupport::RecordedRequest> got = hook.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body,
            R"({"identity":"alice","issue":12,"issue_url":"https://forge.example/acme/widgets/issues/12",)"
            R"("prd":"Problem: parsing \u003chtml\u003e \u0026 friends.\nNon-goals: 100% coverage {}.",)"
            R"("repo":"acme/widgets","source":"github","task_id":7,"title":"Fix the parser",)"
            R"("type":"feasibility_prd"})");
  EXPECT_THAT(logs.Logged("notify webhook failed"), IsEmpty());
}

// The two requests, whole, and the missions in their fixed wording.
TEST_F(FeasibilityTest, AgentRequests) {
  tc.cfg.budgets = {.max_steps = 30, .max_tokens = 50000};
  fakes.agent.run.Then(Decides({R"({"fit":true,"reasons":"Fits."})"})).Then(Summarises(kPRD));
  RunFeasibility();
  ASSERT_EQ(tc.outcome.status, "waiting_human");

  const std::vector<fakes::Call> runs = fakes.log.Of("agent.Run");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args[0], dir.path());
  EXPECT_EQ(runs[0].request->mission, ReadGoldenFile("internal/workflow/testdata/feasibility_assess_mission.golden"));
  EXPECT_EQ(runs[1].request->mission, ReadGoldenFile("internal/workflow/testdata/feasibility_prd_mission.golden"));

  agentexec::Request assess = *runs[0].request;
  assess.mission = "M";
  base::Result<std::string> assess_json = base::json::Marshal(assess);
  ASSERT_TRUE(assess_json.ok());
  EXPECT_EQ(Canonical(*assess_json), Canonical(R"({
    "version": 1, "task_id": 7, "attempt": 1, "stage": "assess", "workflow": "feasibility", "model": "local/planner-1",
    "mission": "M", "read_only": true, "budget": {"max_steps": 30, "max_tokens": 50000},
    "gate": {}, "preflight": [{"name": "true", "argv": ["true"]}], "protection": {},
    "capture_tools": [{
      "name": "decide",
      "description": "Record the feasibility verdict. Call exactly once, before finish.",
      "parameters": {"type": "object", "properties": {
        "fit": {"type": "boolean",
                "description": "true: fits the project and is worth a PRD. false: close as won't-do."},
        "reasons": {"type": "string", "description": "The rationale, written for the human who filed the request."}},
        "required": ["fit", "reasons"]},
      "required_fields": ["fit", "reasons"], "non_empty_strings": ["reasons"], "boolean_fields": ["fit"],
      "max_calls": 1}]})"));

  const agentexec::Request& prd = *runs[1].request;
  EXPECT_EQ(prd.stage, "prd");
  EXPECT_TRUE(prd.read_only);
  EXPECT_EQ(prd.model, "local/planner-1");
  EXPECT_THAT(prd.capture_tools, IsEmpty());
}

TEST_F(FeasibilityTest, NotFitClosesAsWontDo) {
  fakes.agent.run.Then(Decides({R"({"fit":false,"reasons":"Out of scope: {} %s <b>."})"}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  RunFeasibility(ctx);
  cancel();

  EXPECT_EQ(tc.outcome, (Outcome{"closed_wont_do", "Out of scope: {} %s <b>."}));
  EXPECT_THAT(fakes.log.Methods(),
              ElementsAre("store.Update", "trees.Prepare", "store.Update", "agent.Run", "forge.CloseIssue",
                          "store.Update", "store.Transition", "forge.SetStateLabel"));
  const fakes::Call close = fakes.log.Of("forge.CloseIssue")[0];
  EXPECT_EQ(close.args, (std::vector<std::string>{
                            "acme", "widgets", "12",
                            "**ostrel assessed this feature as not a fit  --  closing as won't-do.**\n\n"
                            "Out of scope: {} %s <b>.\n\n_Reopen and re-assign if you disagree._"}));
  // Bound only by the forge client's own time-out, not by the run's.
  EXPECT_FALSE(close.ctx_remaining.has_value());
  EXPECT_TRUE(fakes.log.Of("forge.SetStateLabel")[0].ctx_remaining.has_value());
  EXPECT_EQ(fakes.log.Of("store.Transition")[0].args,
            (std::vector<std::string>{"7", "running", "closed_wont_do", "Out of scope: {} %s <b>."}));
  EXPECT_EQ(fakes.log.Of("forge.SetStateLabel")[0].args[3], "");
  EXPECT_EQ(tc.task.plan, "");
}

TEST_F(FeasibilityTest, ChatTasks) {
  tc.task.source = "chat";
  tc.task.watch_comment_id = 99;
  FakeHttpServer hook;
  hook.Reply("POST", "/hooks/ostrel", {});
  UseWebhook(hook);

  SCOPED_TRACE("fits");
  fakes.agent.run.Then(Decides({R"({"fit":true,"reasons":"Fits."})"})).Then(Summarises("The PRD."));
  RunFeasibility();
  EXPECT_EQ(tc.outcome, (Outcome{"waiting_human", kWaiting}));
  EXPECT_EQ(tc.task.watch_comment_id, 99);
  EXPECT_THAT(fakes.log.Methods(), Not(Contains(HasSubstr("forge."))));
  ASSERT_EQ(hook.Requests().size(), 1u);
  EXPECT_EQ(hook.Requests()[0].body,
            R"({"identity":"alice","prd":"The PRD.","repo":"acme/widgets","source":"chat","task_id":7,)"
            R"("title":"Fix the parser","type":"feasibility_prd"})");

  SCOPED_TRACE("does not fit");
  fakes.log.Clear();
  tc.outcome = {};
  fakes.agent.run.Then(Decides({R"({"fit":false,"reasons":"No."})"}));
  RunFeasibility();
  EXPECT_EQ(tc.outcome, (Outcome{"closed_wont_do", "No."}));
  EXPECT_THAT(fakes.log.Methods(), Not(Contains(HasSubstr("forge."))));
  EXPECT_EQ(hook.Requests().size(), 1u);
}

// The decide tool through the agent loop: a second call is refused by its
// call limit and the first verdict stands; no call at all fails the stage.
TEST_F(FeasibilityTest, DecideCallCountThroughTheAgentLoop) {
  testing::ScriptedAgent agent = testing::ScriptedAgent::Make(tc.log);
  tc.agent = agent.runner.get();
  tc.cfg.models = config::StringMap{{"planner", testing::ScriptedAgent::kModel}};

  ScriptPlanner(agent, true,
                Step({CallOf("d1", "decide", R"({"fit":false,"reasons":"Duplicates #3."})"),
                      CallOf("d2", "decide", R"({"fit":true,"reasons":"On second thoughts, fine."})")},
                     5));
  ScriptPlanner(agent, true, Step({CallOf("f1", "finish", R"({"status":"passed","summary":"Assessed."})")}, 5));
  RunFeasibility();
  EXPECT_EQ(tc.outcome, (Outcome{"closed_wont_do", "Duplicates #3."}));
  ASSERT_TRUE(tc.decision);
  EXPECT_FALSE(tc.decision->fit);
  EXPECT_THAT(fakes.log.Of("forge.CloseIssue")[0].args[3], HasSubstr("Duplicates #3."));
  const std::vector<vantry::chat::Request> asked = agent.provider->requests();
  ASSERT_EQ(asked.size(), 2u);
  std::map<std::string, std::string> replies;
  for (const vantry::chat::Message& m : asked[1].messages) {
    if (m.role == vantry::chat::RoleTool) replies[m.tool_call_id] = m.content;
  }
  EXPECT_EQ(replies["d1"], "decide recorded");
  EXPECT_EQ(replies["d2"], "decide rejected: maximum call count is 1");

  SCOPED_TRACE("never called");
  fakes.log.Clear();
  tc.outcome = {};
  tc.decision.reset();
  ScriptPlanner(agent, true, Step({CallOf("f2", "finish", R"({"status":"passed","summary":"Assessed."})")}, 5));
  RunFeasibility();
  EXPECT_EQ(tc.outcome, Outcome{});
  EXPECT_EQ(tc.task.park_reason, "stage assess: assess stage called the decide tool 0 times (want exactly once)");
  EXPECT_FALSE(tc.decision);
  EXPECT_THAT(fakes.log.Methods(), Not(Contains("forge.CloseIssue")));
}

TEST_F(FeasibilityTest, VerdictErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> captured;
    std::string want;
  };
  const Case cases[] = {
      {"no call", {}, "assess stage called the decide tool 0 times (want exactly once)"},
      {"two calls",
       {R"({"fit":true,"reasons":"a"})", R"({"fit":false,"reasons":"b"})"},
       "assess stage called the decide tool 2 times (want exactly once)"},
      {"not JSON", {R"({"fit":)"}, "decode feasibility decision: unexpected end of JSON input"},
      {"not an object",
       {R"(["fit"])"},
       "decode feasibility decision: json: cannot unmarshal array into Go value of type workflow.decision"},
      {"fit as text",
       {R"({"fit":"false","reasons":"a"})"},
       "decode feasibility decision: json: cannot unmarshal string into Go struct field decision.fit of type bool"},
      {"no fit", {R"({"reasons":"a"})"}, "assess stage decision has no boolean fit value"},
      {"null fit", {R"({"fit":null,"reasons":"a"})"}, "assess stage decision has no boolean fit value"},
      {"null", {"null"}, "assess stage decision has no boolean fit value"},
      {"no reasons, not fit", {R"({"fit":false})"}, "assess stage decision has no reasons"},
      {"empty reasons, not fit", {R"({"fit":false,"reasons":""})"}, "assess stage decision has no reasons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log.Clear();
    tc.decision.reset();
    fakes.agent.run.Then(Decides(c.captured));
    RunFeasibility();
    EXPECT_EQ(tc.task.park_reason, "stage assess: " + c.want);
    EXPECT_FALSE(tc.decision);
    EXPECT_THAT(fakes.log.Methods(), Not(Contains("forge.CloseIssue")));
    EXPECT_EQ(fakes.log.Of("agent.Run").size(), 1u);
  }
}

TEST_F(FeasibilityTest, FailedWontDoCloseParks) {
  fakes.agent.run.Then(Decides({R"({"fit":false,"reasons":"No."})"}));
  fakes.forge.close_issue.Then(base::Errorf("close issue: {}", base::W{ErrForge}));
  RunFeasibility();
  EXPECT_EQ(tc.outcome, Outcome{});
  EXPECT_EQ(tc.task.park_reason, "stage assess: close issue: forge unavailable");
  EXPECT_EQ(fakes.log.Of("store.Transition")[0].args[2], "parked");
}

TEST_F(FeasibilityTest, FailedPRDCommentParksWithoutNotice) {
  FakeHttpServer hook;
  UseWebhook(hook);
  fakes.agent.run.Then(Decides({R"({"fit":true,"reasons":"Fits."})"})).Then(Summarises("The PRD."));
  fakes.forge.comment.Then(base::Errorf("comment: {}", base::W{ErrForge}));
  RunFeasibility();
  EXPECT_EQ(tc.outcome, Outcome{});
  EXPECT_EQ(tc.task.park_reason, "stage deliver: comment: forge unavailable");
  EXPECT_EQ(tc.task.watch_comment_id, 0);
  EXPECT_EQ(tc.task.plan, "The PRD.");
  EXPECT_THAT(hook.Requests(), IsEmpty());
}

// A workflow assembled without the assessment before the requirements run.
TEST_F(FeasibilityTest, RequirementsWithoutVerdictFail) {
  const Stage prd = Feasibility().stages[2];
  EXPECT_EQ(RunStage(prd).message(), "prd stage has no feasibility verdict (the assess stage must run before it)");
  EXPECT_THAT(fakes.log.Methods(), IsEmpty());
}

// The deliver stage alone, against webhooks that misbehave: none of it fails
// the stage or changes its outcome.
class NotifyTest : public FeasibilityTest {
 protected:
  NotifyTest() {
    tc.task.plan = "The PRD.";
    tc.decision = FeasibilityDecision{.fit = true, .reasons = "Fits."};
  }

  // Runs "deliver" under ctx and checks that the task waits for the human.
  void Deliver(const base::Context& ctx = base::Context::Background()) {
    EXPECT_FALSE(CallStage(ctx, Feasibility().stages[3], tc));
    EXPECT_EQ(tc.outcome, (Outcome{"waiting_human", kWaiting}));
  }
};

TEST_F(NotifyTest, NoWebhookConfigured) {
  Deliver();
  EXPECT_THAT(fakes.log.Methods(), ElementsAre("forge.Comment"));
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(NotifyTest, ErrorStatusIsNotLookedAt) {
  FakeHttpServer hook;
  hook.Reply("POST", "/hooks/ostrel", {.status = 500, .body = "down"});
  UseWebhook(hook);
  Deliver();
  EXPECT_EQ(hook.Requests().size(), 1u);  // not retried
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(NotifyTest, EmptyForgeHost) {
  tc.cfg.forge.host = "";
  FakeHttpServer hook;
  hook.Reply("POST", "/hooks/ostrel", {});
  UseWebhook(hook);
  Deliver();
  ASSERT_EQ(hook.Requests().size(), 1u);
  EXPECT_THAT(hook.Requests()[0].body, HasSubstr(R"("issue_url":"/acme/widgets/issues/12",)"));
}

// The requirements and the requester's identity go only to the configured
// host: a redirect is not followed.
TEST_F(NotifyTest, RedirectIsNotFollowed) {
  FakeHttpServer elsewhere;
  elsewhere.Default({});
  FakeHttpServer hook;
  hook.Redirect("POST", "/hooks/ostrel", 307, elsewhere.url() + "/collect");
  UseWebhook(hook);
  Deliver();
  EXPECT_EQ(hook.Requests().size(), 1u);
  EXPECT_THAT(elsewhere.Requests(), IsEmpty());
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

// A webhook that never answers holds the stage no longer than its context.
TEST_F(NotifyTest, SilentWebhookEndsWithTheStageContext) {
  FakeHttpServer hook;
  hook.Reply("POST", "/hooks/ostrel", {.hold = true});
  UseWebhook(hook);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  Deliver(ctx);
  cancel();
  EXPECT_EQ(hook.Requests().size(), 1u);
  const std::vector<nlohmann::json> warned = logs.Logged("notify webhook failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0]["err"].get<std::string>(), HasSubstr("context deadline exceeded"));
}

// A webhook address carries its own credential: a failure is logged with
// the scheme and host only.
TEST_F(NotifyTest, FailuresNeverLogTheWebhooksPathOrQuery) {
  FakeHttpServer hook;
  hook.Reply("POST", "/services/T0/B0/hook-secret-8080", {.hold = true});
  tc.cfg.notify.webhook = hook.url() + "/services/T0/B0/hook-secret-8080?sig=query-secret";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  Deliver(ctx);
  cancel();
  tc.cfg.notify.webhook = "ftp://user:pw-secret@hooks.example/hook-secret-21";
  Deliver();
  // The failure quotes the address with escapes: a no-break space pasted at
  // its end, or a quote or backslash in it, must not unmask it.
  for (const char* tail : {"\u00a0", "\u200b", "\\x", "\"x"}) {
    tc.cfg.notify.webhook = std::string("http://127.0.0.1:9/services/hook-secret-8") + tail;
    Deliver();
  }
  std::vector<nlohmann::json> warned = logs.Logged("notify webhook failed");
  for (const auto& w : logs.Logged("notify webhook request build failed")) warned.push_back(w);
  ASSERT_EQ(warned.size(), 6u);
  EXPECT_THAT(warned[0]["err"].get<std::string>(),
              AllOf(HasSubstr("\"" + hook.url() + "/xxxxx\""), HasSubstr("context deadline exceeded")));
  for (const std::string& line : logs.Lines()) {
    EXPECT_THAT(line, AllOf(Not(HasSubstr("hook-secret")), Not(HasSubstr("query-secret")), Not(HasSubstr("pw-secret"))));
  }
}

TEST_F(NotifyTest, UnusableAddressIsOnlyLogged) {
  tc.cfg.notify.webhook = "ftp://hooks.example/x";
  Deliver();
  const std::vector<nlohmann::json> warned = logs.Logged("notify webhook request build failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(logs.Logged("notify webhook failed"), IsEmpty());
}

}  // namespace
}  // namespace ostrel::workflow
