/*
 * Runs agent stages against fake collaborators and checks the request the runner gets, what is
 * booked in the task record and which error comes back. Most tests take a description from
 * Build(), change it, queue a runner answer with Answer(), run it with RunStage() and then read
 * the call log in `fakes`. Stage and test share `tc`, so notes and counts booked by one run are
 * the starting point of the next run inside the same test. The order of the logged calls matters
 * too, since notes have to reach the store before a run error is reported. The last test replaces
 * the fake runner with a scripted model behind the agent loop.
 */
#include "internal/workflow/agent_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/testsupport/temp.h"
#include "internal/events/events.h"
#include "internal/tools/guardrails.h"
#include "internal/workflow/fakes/fakes.h"
#include "internal/workflow/stage_test_support.h"

namespace ostrel::workflow {
namespace {

using ::testing::ElementsAre;
using testing::Canonical;

// A sentinel rather than a plain text, so that base::Is can tell whether a wrapped error still
// carries its cause.
constexpr base::Sentinel kBoom{"boom"};

// googletest builds a new fixture for each test, so changes to `tc` do not leak between tests.
// Loops inside one test share it and have to reset or clear what they compare.
class AgentStageTest : public ::testing::Test {
 protected:
  AgentStageTest() {
    // The counts start above zero so that adding can be told from overwriting: a run of 40 tokens
    // and 5 iterations has to give 140 and 8, not 40 and 5.
    tc.task = {.id = 7,
               .owner = "acme",
               .repo = "widgets",
               .issue_number = 12,
               .title = "Fix the parser",
               .workflow = "implement",
               .notes = "- earlier note\n",
               .tokens_used = 100,
               .iterations = 3,
               .attempt = 1};
    // The empty middle gate entry is there to be dropped: three entries here become two gate
    // commands in BuilderRequest.
    tc.repo = {.owner = "acme",
               .name = "widgets",
               .gate = {{"go", "vet", "./..."}, {}, {"go", "test", "./..."}},
               .protect = {".pb.go"}};
    // Only "builder" has a model, so a stage with another role has to fall back to it.
    tc.cfg.models = config::StringMap{{"builder", "local/builder-1"}};
    tc.cfg.budgets = {.max_steps = 30,
                      .max_tokens = 50000,
                      .wall_clock = std::chrono::minutes(10),
                      .gate_max_failures = 4};
    tc.dir = "/work/tree";
    tc.log = logs.Logger();
    fakes.Attach(tc);
  }

  // A builder stage with every member of the description set.
  static AgentStage Build() {
    // The functions capture nothing and read the context they are handed, so a test may still
    // change `tc` after building the description. max_steps stays 0, which makes the request carry
    // the 30 steps of the budgets.
    return {.name = "build",
            .role = "builder",
            .mission = [](const TaskContext& tc) { return "Implement " + tc.task.title; },
            .gate = [](const TaskContext& tc) { return GateFromRepo(tc.repo, tc.cfg.budgets); },
            .extra_rules = "R",
            .protect_globs = [](const TaskContext&) { return std::vector<std::string>{"*_test.go"}; },
            .capture_tools =
                [](const TaskContext&) {
                  agentexec::CaptureTool decide{.name = "decide",
                                                .parameters = base::json::RawMessage{R"({"type":"object"})"},
                                                .required_fields = {"fit"},
                                                .max_calls = 1};
                  return std::vector<agentexec::CaptureTool>{decide};
                }};
  }

  // Makes a new stage on each call, so edits to `as` between two calls take effect, and runs it on
  // the fixture's own `tc`, which keeps what the run booked.
  base::Error RunStage(const AgentStage& as) { return as.Stage().run(base::Context::Background(), tc); }

  // The request the runner received, as JSON with sorted keys.
  std::string SentRequest() {
    std::vector<fakes::Call> runs = fakes.log.Of("agent.Run");
    // EXPECT_EQ because a fatal ASSERT cannot be used in a function that returns a value; the
    // check below it then guards runs[0]. The log must hold exactly one run, so a test with
    // several runs has to read the log itself.
    EXPECT_EQ(runs.size(), 1u);
    if (runs.empty()) return "";
    EXPECT_EQ(runs[0].args[0], "/work/tree");
    return Canonical(runs[0].args[1]);
  }

  // The next answer of the fake runner: its Echo of the request changed by
  // `edit`, with `err`.
  void Answer(std::function<void(agentexec::Result&)> edit, base::Error err = {}) {
    // `edit` and `err` are captured by value because the function runs later, when the stage calls
    // the runner and Answer() has long returned. Starting from an echo of the request keeps the
    // result's identity matching, so only `edit` can make the stage refuse it.
    fakes.agent.run.Then([edit, err](const agentexec::Request& req) {
      agentexec::Result r = fakes::Echo(req);
      edit(r);
      return agentexec::RunOutcome{r, err};
    });
  }

  fakes::LogRecorder logs;
  fakes::Fakes fakes;
  // Declared last and so destroyed first, while the recorder and the fakes it was wired to still
  // exist.
  TaskContext tc;
};

// Pins the whole request, so a member that is lost, added or renamed shows up here. The skill text
// goes before the mission, and the system prompt "S" goes before the stage's own rules "R", parted
// by an empty line.
TEST_F(AgentStageTest, BuilderRequest) {
  tc.skill_body = "Use tabs.";
  // The path has no place in the expected request; the plugin travels as name and source only.
  tc.skill_plugins = std::vector<skill::Plugin>{{.name = "lint", .path = "/x/lint.go", .src = "package main"}};
  tc.system_prompt = [] { return std::string("S"); };
  AgentStage as = Build();
  const Stage stage = as.Stage();
  // The stage keeps the description it was made from.
  as.name = "changed";
  as.mission = [](const TaskContext&) { return std::string("changed"); };
  EXPECT_EQ(stage.name, "build");

  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the run
  // succeeded.
  ASSERT_FALSE(stage.run(base::Context::Background(), tc));
  // The wall clock is sent in nanoseconds: 10 minutes are 600 s, or 600000000000. The repository
  // sets no preflight, yet one `go version` entry is expected beside a gate made of go commands.
  EXPECT_EQ(SentRequest(), Canonical(R"({
    "version": 1, "task_id": 7, "attempt": 1, "stage": "build", "workflow": "implement",
    "model": "local/builder-1",
    "mission": "Follow these project-specific guidelines:\n\nUse tabs.\n\n---\n\nImplement Fix the parser",
    "extra_rules": "S\n\nR",
    "budget": {"max_steps": 30, "max_tokens": 50000, "wall_clock": 600000000000},
    "gate": {"commands": [{"name": "go", "argv": ["go", "vet", "./..."]},
                          {"name": "go", "argv": ["go", "test", "./..."]}],
             "max_consecutive_failures": 4},
    "preflight": [{"name": "go", "argv": ["go", "version"]}],
    "protection": {"suffixes": [".pb.go"], "globs": ["*_test.go"]},
    "notes": "- earlier note\n",
    "capture_tools": [{"name": "decide", "parameters": {"type": "object"}, "required_fields": ["fit"],
                       "max_calls": 1}],
    "plugins": [{"name": "lint", "src": "package main"}]})"));
}

// Of the three skills the first belongs to another workflow and the other two match; the one in
// b-impl has to win over the one in c-impl.
TEST_F(AgentStageTest, SkillOfTheWorkflowGuidesEveryRunAndBringsItsPlugins) {
  base::testsupport::TempDir tree;
  const std::string skills = tree.path() + "/.agents/skills/";
  // A failed ASSERT leaves only this lambda, not the test, which would then go on without the
  // file.
  const auto write = [](const std::string& path, std::string_view text) {
    ASSERT_FALSE(base::testsupport::WriteFile(path, text));
  };
  write(skills + "a-tdd/SKILL.md", "---\nname: a\nmetadata:\n  ostrel:\n    workflow: tdd\n---\nNot this one.\n");
  // The spaces and empty lines around the body have to be trimmed away, and of the two plugin
  // files only the one listed here may be sent.
  write(skills + "b-impl/SKILL.md",
        "---\nname: b\nmetadata:\n  ostrel:\n    workflow: implement\n    plugins: [plugins/lint.go]\n---\n\n  Use tabs.  \n\n");
  write(skills + "b-impl/plugins/lint.go", "package main // lint");
  write(skills + "b-impl/plugins/other.go", "package main // other");
  write(skills + "c-impl/SKILL.md", "---\nname: c\nmetadata:\n  ostrel:\n    workflow: implement\n---\nLater.\n");
  tc.dir = tree.path();
  AgentStage as = Build();
  as.capture_tools = nullptr;

  ASSERT_FALSE(RunStage(as));
  // The body is read once per run; removing the skill changes nothing later.
  std::filesystem::remove_all(tree.path() + "/.agents");
  ASSERT_FALSE(RunStage(as));

  std::vector<fakes::Call> runs = fakes.log.Of("agent.Run");
  ASSERT_EQ(runs.size(), 2u);
  // Both runs must send the same mission, so the guidelines may not pile up by being put before an
  // already extended text.
  for (const fakes::Call& run : runs) {
    EXPECT_EQ(run.request->mission, "Follow these project-specific guidelines:\n\nUse tabs.\n\n---\n\nImplement Fix the parser");
    ASSERT_EQ(run.request->plugins.size(), 1u);
    EXPECT_EQ(run.request->plugins[0].name, "lint");
    EXPECT_EQ(run.request->plugins[0].src, "package main // lint");
  }
}

TEST_F(AgentStageTest, ReadOnlyPlannerRequest) {
  // The planner falls back to the builder's model; a read-only stage gets no
  // protection whatever the repository and the description say.
  tc.cfg.models = config::StringMap{{"planner", ""}, {"builder", "local/builder-1"}};
  // A configured preflight takes the place of `go version`, and its empty entry is dropped as in
  // the gate.
  tc.repo.preflight = {{}, {"make", "deps"}};
  AgentStage as = Build();
  as.name = "plan";
  as.role = "planner";
  as.read_only = true;
  // A positive value wins over the 30 steps of the budgets, so the request carries 12.
  as.max_steps = 12;
  as.gate = nullptr;
  as.capture_tools = nullptr;
  as.extra_rules = "";
  as.mission = [](const TaskContext&) { return std::string("Plan it"); };

  ASSERT_FALSE(RunStage(as));
  // The notes still go to a read-only stage. Members left empty, such as extra_rules and
  // capture_tools, are missing from the JSON, while gate and protection stay as empty objects.
  EXPECT_EQ(SentRequest(), Canonical(R"({
    "version": 1, "task_id": 7, "attempt": 1, "stage": "plan", "workflow": "implement",
    "model": "local/builder-1", "mission": "Plan it", "read_only": true,
    "budget": {"max_steps": 12, "max_tokens": 50000, "wall_clock": 600000000000},
    "gate": {}, "preflight": [{"name": "make", "argv": ["make", "deps"]}], "protection": {},
    "notes": "- earlier note\n"})"));
}

// Each of these setups has to fail before the runner or the store is touched, which the empty call
// log at the end of the loop proves.
TEST_F(AgentStageTest, NoRunnerOrNoModel) {
  struct Case {
    const char* name;
    std::function<void(TaskContext&, AgentStage&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"no runner", [](TaskContext& tc, AgentStage&) { tc.agent = nullptr; },
       "no LLM runtime configured (missing [providers] in config?)"},
      {"no models",
       [](TaskContext& tc, AgentStage& as) {
         // No map at all, a map with empty entries and an empty map are tried in turn, and all of
         // them have to count as "no model". The message names the role that was asked for, not
         // the "builder" fallback.
         tc.cfg.models.reset();
         as.role = "planner";
       },
       R"(no model configured for role "planner" (set [models] in config))"},
      {"empty entries",
       [](TaskContext& tc, AgentStage& as) {
         tc.cfg.models = config::StringMap{{"planner", ""}, {"builder", ""}};
         as.role = "planner";
       },
       R"(no model configured for role "planner" (set [models] in config))"},
      {"role quoted with escapes",
       [](TaskContext& tc, AgentStage& as) {
         tc.cfg.models = config::StringMap{};
         // A control character and a quote, which the message has to show escaped instead of raw.
         as.role = "pl\x01\"an";
       },
       R"(no model configured for role "pl\x01\"an" (set [models] in config))"},
      {"no mission", [](TaskContext&, AgentStage& as) { as.mission = nullptr; },
       R"(agent stage "build" has no mission)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log.Clear();
    // Each case changes a copy, so a runner or model map removed by one case is back for the next.
    TaskContext ctx = tc;
    AgentStage as = Build();
    c.setup(ctx, as);
    base::Error err = as.Stage().run(base::Context::Background(), ctx);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(fakes.log.Calls().empty());
  }
}

TEST_F(AgentStageTest, ResultsThatDoNotAnswerTheRequest) {
  struct Case {
    const char* name;
    agentexec::RunOutcome outcome;
    std::string want;
  };
  // Task and attempt match and only the stage differs, so the identity check has to compare all
  // three parts: 7/1/plan against 7/1/build.
  agentexec::Result other_stage = fakes::Echo({.version = 1, .task_id = 7, .attempt = 1, .stage = "plan"});
  // Notes and tokens that would show up in the task if a result were booked before it is
  // validated.
  other_stage.appended_notes = {"from the wrong stage"};
  other_stage.tokens_used = 9;
  // The empty second argument leaves the status unset while the identity is right, so the status
  // check alone can refuse it.
  agentexec::Result no_status = fakes::Echo({.version = 1, .task_id = 7, .attempt = 1, .stage = "build"}, "");
  const Case cases[] = {
      {"no result with an error", {{}, base::Error(kBoom)}, "agent run: boom"},
      {"no result without an error", {{}, {}},
       "validate agent result: agent result protocol version 0 is unsupported (want 1)"},
      {"another stage's result", {other_stage, {}},
       "validate agent result: agent result identity 7/1/plan does not match request 7/1/build"},
      {"another stage's result with an error", {other_stage, base::Error(kBoom)},
       "validate agent result: agent result identity 7/1/plan does not match request 7/1/build"},
      {"no status", {no_status, {}}, "validate agent result: agent result status is required"},
  };
  const store::Task before = tc.task;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log.Clear();
    fakes.agent.run.Then(fakes::Returns(c.outcome));
    base::Error err = RunStage(Build());
    EXPECT_EQ(err.message(), c.want);
    // The run's error is reported only when there is no result, that is, when the version is still
    // 0. With a result of version 1 for the wrong stage the validation error wins and kBoom is not
    // in the chain, as in the fourth case.
    EXPECT_EQ(base::Is(err, kBoom), c.outcome.error && c.outcome.result.version == 0);
    EXPECT_THAT(fakes.log.Methods(), ElementsAre("agent.Run"));  // nothing booked
    EXPECT_EQ(tc.task, before);
  }
}

// A result may come together with an error. As it answers the request, its notes are kept for a
// later attempt, and only then does the stage fail.
TEST_F(AgentStageTest, NotesAreBookedBeforeARunErrorIsReported) {
  Answer(
      [](agentexec::Result& r) {
        r.status = "parked";
        r.stop_reason = "timed_out";
        r.appended_notes = {"parser is in parse.go", "run make gen first", "tests need TZ=UTC"};
        r.tokens_used = 40;
        r.iterations = 5;
      },
      base::Error(kBoom));
  base::Error err = RunStage(Build());
  EXPECT_EQ(err.message(), "agent run: boom");
  EXPECT_TRUE(base::Is(err, kBoom));

  // Each note becomes one "- " line after the existing text, in the order in which it was
  // reported.
  const std::string notes = "- earlier note\n- parser is in parse.go\n- run make gen first\n- tests need TZ=UTC\n";
  EXPECT_EQ(tc.task.notes, notes);
  ASSERT_THAT(fakes.log.Methods(), ElementsAre("agent.Run", "store.Update"));
  const store::Task stored = *fakes.log.Of("store.Update")[0].task;
  EXPECT_EQ(stored.notes, notes);
  // A failed run's counts are not added.
  EXPECT_EQ(tc.task.tokens_used, 100);
  EXPECT_EQ(tc.task.iterations, 3);
}

TEST_F(AgentStageTest, NotesThatCannotBeStoredFailTheStage) {
  fakes.store.update.Then(base::Error(kBoom));
  Answer([](agentexec::Result& r) { r.appended_notes = {"one"}; });
  // Shared by both runs below: still false after the first, true after the second, so the hook ran
  // only once the notes no longer stood in the way.
  bool hooked = false;
  AgentStage as = Build();
  as.on_result = [&](TaskContext&, const agentexec::Result&) {
    hooked = true;
    return base::Error();
  };
  base::Error err = RunStage(as);
  EXPECT_EQ(err.message(), "persist agent notes: boom");
  EXPECT_TRUE(base::Is(err, kBoom));
  EXPECT_FALSE(hooked);

  // A passed result without notes makes no store update.
  fakes.log.Clear();
  EXPECT_FALSE(RunStage(as));
  EXPECT_THAT(fakes.log.Methods(), ElementsAre("agent.Run"));
  EXPECT_TRUE(hooked);
}

TEST_F(AgentStageTest, PassedResultGoesToReviewThenOnResult) {
  events::Bus bus;
  // Subscribed before the first run, so that the loop can take one event per case.
  std::unique_ptr<events::Sub> sub = bus.Subscribe(16);
  tc.bus = &bus;
  tools::GuardrailEngine guardrails({});
  tc.guardrails = &guardrails;

  struct Case {
    const char* name;
    base::Error review_err;
    base::Error on_result_err;
    std::vector<std::string> calls;
    std::string want;
  };
  const base::Error rejected = base::Error::New("plan too large");
  const Case cases[] = {
      {"both pass", {}, {}, {"review", "on_result"}, ""},
      {"review fails", rejected, {}, {"review"}, "review: plan too large"},
      {"on_result fails", {}, base::Error(kBoom), {"review", "on_result"}, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for each case, so that all of them expect 100 + 40 = 140 tokens and 3 + 5 = 8
    // iterations. The notes are not reset and grow by one line per case.
    tc.task.tokens_used = 100;
    tc.task.iterations = 3;
    Answer([](agentexec::Result& r) {
      r.summary = "Parser fixed.";
      r.tokens_used = 40;
      r.iterations = 5;
      r.appended_notes = {"n"};
    });
    fakes.log.Clear();
    std::vector<std::string> calls;
    AgentStage as = Build();
    as.review_result = [&](TaskContext& ctx, const agentexec::Result& r) {
      calls.push_back("review");
      EXPECT_EQ(r.summary, "Parser fixed.");
      EXPECT_EQ(ctx.task.tokens_used, 140);  // counted before the hooks
      return c.review_err;
    };
    as.on_result = [&](TaskContext&, const agentexec::Result&) {
      calls.push_back("on_result");
      return c.on_result_err;
    };
    base::Error err = RunStage(as);
    EXPECT_EQ(err.message(), c.want);
    // SameAs is stricter than comparing texts: the hook's error has to come back without a
    // wrapper, whereas a review error gets the "review: " prefix.
    if (c.on_result_err) {
      EXPECT_TRUE(err.SameAs(c.on_result_err));  // on_result's error unchanged
    }
    EXPECT_EQ(calls, c.calls);
    // The notes' store update carries the counts from before the run.
    ASSERT_THAT(fakes.log.Methods(), ElementsAre("agent.Run", "store.Update"));
    EXPECT_EQ(fakes.log.Of("store.Update")[0].task->tokens_used, 100);
    EXPECT_EQ(tc.task.tokens_used, 140);
    EXPECT_EQ(tc.task.iterations, 8);

    // Read in the failing cases too, so the event has to be published whatever the hooks return.
    // Its 40 tokens and 5 iterations are those of the run, not the task's totals.
    base::Result<events::Event> ev = sub->Next(base::Context::Background());
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(ev->kind, "agent_finish");
    EXPECT_EQ(ev->stage, "build");
    EXPECT_EQ(ev->detail, "Parser fixed.");
    EXPECT_EQ(nlohmann::json(ev->data), nlohmann::json::parse(R"({"status":"passed","stop_reason":"finished",
                                           "tokens":40,"iterations":5,"model":"local/builder-1"})"));
  }
  // One call for each of the three cases: a passed agent run counts even when a hook then rejects
  // it.
  EXPECT_EQ(guardrails.TotalCalls(), 3);

  // A run error is reported to the guardrails as a failure.
  fakes.agent.run.Then(fakes::Returns({{}, base::Error(kBoom)}));
  EXPECT_TRUE(RunStage(Build()));
  EXPECT_EQ(guardrails.TotalCalls(), 4);
}

// The task's counts arrive with the request and the run's come from the
// runner: a sum past the range of the counters stops at its end.
TEST_F(AgentStageTest, CountsThatWouldOverflowStopAtTheirLimit) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t task, run, want;
  };
  // The first sum passes the upper end by 30 and the second the lower end by 30, so both stop at
  // the limit. The third adds the two extremes, which cannot overflow, and must give exactly -1.
  // Signed overflow is undefined in C++, so the range has to be checked before adding.
  for (const Case& c : {Case{kMax - 10, 40, kMax}, Case{kMin + 10, -40, kMin}, Case{kMax, kMin, -1}}) {
    SCOPED_TRACE(c.task);
    tc.task.tokens_used = c.task;
    tc.task.iterations = c.task;
    Answer([&](agentexec::Result& r) {
      r.tokens_used = c.run;
      r.iterations = c.run;
    });
    EXPECT_FALSE(RunStage(Build()));
    EXPECT_EQ(tc.task.tokens_used, c.want);
    EXPECT_EQ(tc.task.iterations, c.want);
  }
}

TEST_F(AgentStageTest, ResultThatDidNotPassFailsTheStage) {
  struct Case {
    const char* name;
    std::string status, stop_reason, detail, summary;
    std::string want;
  };
  // Longer than the 2000 characters the message keeps: 500 are cut and the truncation mark takes
  // their place.
  const std::string detail(2500, 'd');
  // The detail goes before the summary, which is used only when the detail is empty. An empty stop
  // reason leaves its parentheses empty.
  const Case cases[] = {
      {"long detail clipped", "parked", "gate_parked", detail, "ignored",
       "agent parked (gate_parked): " + std::string(2000, 'd') + "\n\u2026(truncated)"},
      {"summary without detail", "idle", "idle", "", "nothing to do", "agent idle (idle): nothing to do"},
      {"blocked", "blocked", "", "agent returned no status (possible model connectivity issue)", "",
       "agent blocked (): agent returned no status (possible model connectivity issue)"},
  };
  // Attached only to show that its count stays at 0 for results that did not pass.
  tools::GuardrailEngine guardrails({});
  tc.guardrails = &guardrails;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer([&c](agentexec::Result& r) {
      r.status = c.status;
      r.stop_reason = c.stop_reason;
      r.detail = c.detail;
      r.summary = c.summary;
      r.tokens_used = 1;
    });
    AgentStage as = Build();
    as.on_result = [](TaskContext&, const agentexec::Result&) {
      ADD_FAILURE() << "hook called for a result that did not pass";
      return base::Error();
    };
    EXPECT_EQ(RunStage(as).message(), c.want);
  }
  EXPECT_EQ(tc.task.tokens_used, 103);  // counted all the same
  EXPECT_EQ(guardrails.TotalCalls(), 0);  // neither a success nor a run error
}

// The road through the in-process runner and the agent loop, against a
// scripted model: what the agent notes is booked whether the run passes or
// is cut short.
TEST_F(AgentStageTest, ThroughTheAgentLoop) {
  base::testsupport::TempDir dir;
  tc.dir = dir.path();
  // A command that succeeds at once, in place of the `go version` expected for this gate, so that
  // the test needs no Go toolchain.
  tc.repo.preflight = {{"true"}};
  // Owns the runner that `tc` only points to, so it has to live through both runs below.
  testing::ScriptedAgent agent = testing::ScriptedAgent::Make(tc.log);
  tc.agent = agent.runner.get();
  tc.cfg.models = config::StringMap{{"builder", testing::ScriptedAgent::kModel}};
  AgentStage as = Build();
  // Without this the agent would have to satisfy the go commands of the fixture's gate in an empty
  // directory.
  as.gate = nullptr;
  std::string summary;
  as.on_result = [&](TaskContext&, const agentexec::Result& r) {
    summary = r.summary;
    return base::Error();
  };

  // One model step holds both calls, the note before the finish, and reports 25 tokens. So the
  // task goes from 100 to 125 tokens and from 3 to 4 iterations.
  agent.provider->AddResponse(
      testing::Step({testing::CallOf("n1", "write_note", R"({"note":"parser is in parse.go","verified_by":"ls"})"),
                     testing::CallOf("f1", "finish", R"({"status":"passed","summary":"Parser fixed."})")},
                    25));
  ASSERT_FALSE(RunStage(as));
  EXPECT_EQ(summary, "Parser fixed.");
  EXPECT_EQ(tc.task.notes, "- earlier note\n- parser is in parse.go (verified_by: ls)\n");
  EXPECT_EQ(tc.task.tokens_used, 125);
  EXPECT_EQ(tc.task.iterations, 4);

  // The second run notes something, then its context ends during the next
  // model call.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  agent.provider->AddResponse(
      testing::Step({testing::CallOf("n2", "write_note", R"({"note":"make gen first","verified_by":"make gen"})")}, 5));
  // The model call cancels its own context and returns the resulting error, so the run ends at a
  // fixed point and not by timing. The init capture copies `cancel` out of the structured binding.
  agent.provider->AddChat([cancel = cancel](const base::Context& c, const vantry::chat::Request&)
                              -> base::Result<vantry::chat::Response> {
    cancel();
    return c.Err();
  });
  fakes.log.Clear();
  // Run directly, because RunStage() would use the background context, which cannot be cancelled.
  base::Error err = as.Stage().run(ctx, tc);
  EXPECT_EQ(err.message(), "agent run: context canceled");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(tc.task.notes,
            "- earlier note\n- parser is in parse.go (verified_by: ls)\n- make gen first (verified_by: make gen)\n");
  // The scripted runner does not write to the fakes' log, so the store update stands alone here.
  ASSERT_THAT(fakes.log.Methods(), ElementsAre("store.Update"));
  EXPECT_EQ(fakes.log.Calls()[0].task->notes, tc.task.notes);
  // The 5 tokens of the cancelled run are not added, though its note is kept.
  EXPECT_EQ(tc.task.tokens_used, 125);
}

}  // namespace
}  // namespace ostrel::workflow
