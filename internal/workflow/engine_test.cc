/*
 * Drives workflow::Run over small hand-built stage lists and checks what a run leaves behind: the
 * ordered store and forge calls, the fields of the TaskContext, the log lines and the bus events.
 * The stage builders at the top each give one behaviour (succeed, fail, set an outcome, or must
 * not be reached), and the fixture joins the recording fakes and a capturing logger to one
 * TaskContext. Run writes into that context and the fakes append to one log, so tests that call
 * Run repeatedly clear whatever an earlier run would carry into their checks. Clip, FencedBlock,
 * ParkComment and StateLabelFor are also checked directly.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "internal/scripthost/scripthost.h"
#include "internal/workflow/fakes/fakes.h"
#include "internal/workflow/workflow.h"
#include "internal/workflow/workflow_internal.h"

namespace ostrel::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Compared as text with the known labels the fake forge joins by commas, so both the order and the
// lack of spaces matter.
constexpr char kSixLabels[] = "agent:queued,agent:working,agent:waiting,agent:pr,agent:parked,agent:dead";
constexpr char kNoOutcome[] = "workflow ended without an outcome (definition bug)";

// The fence here is fixed at three backticks, so this matches the engine's comment only for
// reasons that hold no run of three or more.
std::string Comment(std::string_view reason) {
  return fmt::format(
      "**ostrel parked this task.**\n\n```\n{}\n```\n\nThe worktree is kept for inspection.", reason);
}

Stage Ok(std::string name) {
  return {std::move(name), [](const base::Context&, TaskContext&) { return base::Error(); }};
}

// The text is captured by value, so the stage can be copied into a workflow and run after the
// caller's string is gone.
Stage Fails(std::string name, std::string err) {
  return {std::move(name), [err](const base::Context&, TaskContext&) { return base::Error::New(err); }};
}

// The outcome is set before the error is returned, so a non-empty err gives a stage that does
// both; an empty err means the stage succeeds.
Stage Sets(std::string name, Outcome outcome, std::string err = "") {
  return {std::move(name), [outcome, err](const base::Context&, TaskContext& tc) {
            tc.outcome = outcome;
            return err.empty() ? base::Error() : base::Error::New(err);
          }};
}

// ADD_FAILURE marks the test as failed without returning, which lets it stand in a lambda that has
// to return a value; FAIL would need a void function.
Stage NeverRuns(std::string name) {
  return {std::move(name), [](const base::Context&, TaskContext&) {
            ADD_FAILURE() << "a stage after the end ran";
            return base::Error();
          }};
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    tc.task = {.id = 7, .owner = "acme", .repo = "widgets", .issue_number = 12, .title = "Fix it"};
    tc.repo = {.owner = "acme", .name = "widgets"};
    // The level is debug so that no record is filtered out before it reaches the sink, and the
    // sink takes the lock that Logged also takes.
    tc.log = base::Logger::JSON({.level = base::Level::kDebug, .sink = [this](std::string_view line) {
                                   std::lock_guard lock(mu_);
                                   lines_.emplace_back(line);
                                 }});
    fakes.Attach(tc);
  }

  // Each call in one line: the method and its arguments, a store update as
  // the stage the stored task names and its park reason.
  std::vector<std::string> Summaries() const {
    std::vector<std::string> out;
    for (const fakes::Call& c : fakes.log.Calls()) {
      // The fake store records the whole task as one JSON argument, too long to compare here, but
      // it also fills c.task. That makes the dereference valid for this method, and the summary
      // picks two fields from it.
      if (c.method == "store.Update") {
        out.push_back(fmt::format("store.Update stage={} park_reason={}", c.task->stage, c.task->park_reason));
      } else {
        out.push_back(fmt::format("{}: {}", c.method, fmt::join(c.args, " | ")));
      }
    }
    return out;
  }

  // The logged records with this message.
  std::vector<nlohmann::json> Logged(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const std::string& line : lines_) {
      // Parsing throws on a line that is not JSON, so a malformed log line fails the test instead
      // of being passed over.
      nlohmann::json j = nlohmann::json::parse(line);
      if (j["msg"] == msg) out.push_back(std::move(j));
    }
    return out;
  }

  fakes::Fakes fakes;
  TaskContext tc;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each stage that runs accounts for one store.Update, and the end of the run adds another, then
// the transition and the label; a parked end also posts a comment. Two good stages without an
// outcome therefore give updates for a, b and b again, the last one carrying the park reason.
TEST_F(EngineTest, EndsOfARun) {
  struct Case {
    const char* name;
    std::vector<Stage> stages;
    std::vector<std::string> calls;
    // What tc.outcome holds after the run. It is not the same as how the task ended: when a stage
    // sets pr_open and also fails, the task is parked but the outcome still reads pr_open.
    Outcome outcome;
    // True only where a stage returned an error. Parking through an outcome of "parked", or for
    // want of an outcome, leaves it false.
    bool parked_by_failed_stage;
    std::string park_reason;
  };
  const std::string six = kSixLabels;
  const Case cases[] = {
      {"no stages parks at once",
       {},
       {"store.Update stage= park_reason=" + std::string(kNoOutcome),
        "store.Transition: 7 | running | parked | " + std::string(kNoOutcome),
        "forge.SetStateLabel: acme | widgets | 12 | agent:parked | " + six,
        "forge.Comment: acme | widgets | 12 | " + Comment(kNoOutcome)},
       {},
       false,
       kNoOutcome},
      {"stages without an outcome",
       {Ok("a"), Ok("b")},
       {"store.Update stage=a park_reason=", "store.Update stage=b park_reason=",
        "store.Update stage=b park_reason=" + std::string(kNoOutcome),
        "store.Transition: 7 | running | parked | " + std::string(kNoOutcome),
        "forge.SetStateLabel: acme | widgets | 12 | agent:parked | " + six,
        "forge.Comment: acme | widgets | 12 | " + Comment(kNoOutcome)},
       {},
       false,
       kNoOutcome},
      {"a failing stage parks and stops the run",
       {Ok("a"), Fails("build", "boom"), NeverRuns("c")},
       {"store.Update stage=a park_reason=", "store.Update stage=build park_reason=",
        "store.Update stage=build park_reason=stage build: boom",
        "store.Transition: 7 | running | parked | stage build: boom",
        "forge.SetStateLabel: acme | widgets | 12 | agent:parked | " + six,
        "forge.Comment: acme | widgets | 12 | " + Comment("stage build: boom")},
       {},
       true,
       "stage build: boom"},
      {"an outcome ends the run",
       {Sets("open-pr", {"pr_open", "PR #3"}), NeverRuns("later")},
       {"store.Update stage=open-pr park_reason=", "store.Update stage=open-pr park_reason=",
        "store.Transition: 7 | running | pr_open | PR #3",
        "forge.SetStateLabel: acme | widgets | 12 | agent:pr | " + six},
       {"pr_open", "PR #3"},
       false,
       ""},
      {"the error wins over an outcome set with it",
       {Sets("open-pr", {"pr_open", "PR #3"}, "comment failed"), NeverRuns("later")},
       {"store.Update stage=open-pr park_reason=",
        "store.Update stage=open-pr park_reason=stage open-pr: comment failed",
        "store.Transition: 7 | running | parked | stage open-pr: comment failed",
        "forge.SetStateLabel: acme | widgets | 12 | agent:parked | " + six,
        "forge.Comment: acme | widgets | 12 | " + Comment("stage open-pr: comment failed")},
       {"pr_open", "PR #3"},
       true,
       "stage open-pr: comment failed"},
      {"an outcome of parked parks with its detail",
       {Sets("diff-cap", {"parked", "too big"}), NeverRuns("open-pr")},
       {"store.Update stage=diff-cap park_reason=", "store.Update stage=diff-cap park_reason=too big",
        "store.Transition: 7 | running | parked | too big",
        "forge.SetStateLabel: acme | widgets | 12 | agent:parked | " + six,
        "forge.Comment: acme | widgets | 12 | " + Comment("too big")},
       {"parked", "too big"},
       false,
       "too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log.Clear();
    // All cases share the fixture's context and Run writes to these fields, so a reason or outcome
    // left by one case would show up in the next one's expectations.
    tc.task.stage.clear();
    tc.task.park_reason.clear();
    tc.outcome = {};
    tc.parked_by_failed_stage = false;

    // The qualified name is needed inside a fixture: testing::Test has a member called Run, which
    // would hide the free function.
    workflow::Run(base::Context::Background(), {.name = "implement", .stages = c.stages}, tc);
    EXPECT_THAT(Summaries(), ElementsAreArray(c.calls));
    EXPECT_EQ(tc.outcome, c.outcome);
    EXPECT_EQ(tc.parked_by_failed_stage, c.parked_by_failed_stage);
    EXPECT_EQ(tc.task.park_reason, c.park_reason);
    // The fixture never sets the workflow name, so this shows that Run itself writes it to the
    // task.
    EXPECT_EQ(tc.task.workflow, "implement");
  }
}

// Statuses without a label of their own, such as merged or an unknown one, still lead to a
// SetStateLabel call, with an empty label and the full known list.
TEST_F(EngineTest, OutcomeStateLabels) {
  struct Case {
    const char* status;
    const char* by_default;
    const char* configured;
  };
  // Configured: "pr" review, "waiting" empty (falls back), "dead" rip.
  const Case cases[] = {
      {"pr_open", "agent:pr", "review"},
      {"merged", "", ""},
      {"closed_wont_do", "", ""},
      {"waiting_human", "agent:waiting", "agent:waiting"},
      {"dead", "agent:dead", "rip"},
      {"something_else", "", ""},
  };
  for (const bool configure : {false, true}) {
    // Leaves the setting absent on the first pass, so that pass sees only the built-in names.
    tc.cfg.dispatch.labels.reset();
    std::string known = kSixLabels;
    if (configure) {
      tc.cfg.dispatch.labels = config::StringMap{{"pr", "review"}, {"waiting", ""}, {"dead", "rip"}};
      // The known list has to follow the configuration as well: review and rip take the places of
      // the default names, while the empty entry for waiting keeps agent:waiting.
      known = "agent:queued,agent:working,agent:waiting,review,agent:parked,rip";
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} configured={}", c.status, configure));
      fakes.log.Clear();
      tc.outcome = {};
      workflow::Run(base::Context::Background(), {.name = "w", .stages = {Sets("end", {c.status, "detail"})}}, tc);
      const std::string label = configure ? c.configured : c.by_default;
      // None of these statuses parks, so both updates have an empty reason and no comment follows
      // the label.
      EXPECT_THAT(Summaries(), ElementsAre("store.Update stage=end park_reason=", "store.Update stage=end park_reason=",
                                           fmt::format("store.Transition: 7 | running | {} | detail", c.status),
                                           fmt::format("forge.SetStateLabel: acme | widgets | 12 | {} | {}", label,
                                                       known)));
      // Clearing the call log does not clear the captured log lines, so records of earlier cases
      // are still there and only the last one belongs to this run.
      EXPECT_EQ(Logged("workflow finished").back()["status"], c.status);
    }
  }
  // Checked directly because a parked run also posts a comment and stores a reason, which would
  // not fit the four calls expected above.
  EXPECT_EQ(StateLabelFor({}, "parked"), "agent:parked");
  EXPECT_EQ(StateLabelFor({.labels = config::StringMap{{"parked", "hold"}}}, "parked"), "hold");
}

// Covers the three ways to end: an outcome, a failed stage and an outcome of parked. A chat task
// still gets its store updates and exactly one transition, but no label and no comment.
TEST_F(EngineTest, ChatTaskMakesNoForgeCalls) {
  tc.task.source = "chat";
  for (const Stage& end : {Sets("s", {"pr_open", "PR #1"}), Fails("s", "boom"), Sets("s", {"parked", "cap"})}) {
    fakes.log.Clear();
    tc.outcome = {};
    workflow::Run(base::Context::Background(), {.name = "w", .stages = {end}}, tc);
    for (const std::string& m : fakes.log.Methods()) EXPECT_TRUE(m.starts_with("store.")) << m;
    EXPECT_EQ(fakes.log.Of("store.Transition").size(), 1u);
  }
}

// An error returned once the run's context has ended counts as an interruption and not as a
// failure: the task is not parked or moved to another status, and the next stage does not start. A
// stage that returns success after the same cancel is closed normally, as the next test shows.
TEST_F(EngineTest, StageFailingAfterTheContextEnded) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture gives the stage its own copy of the cancel function. The context must be
  // ended before the error is returned, since the engine judges the error by the state of the
  // context.
  Stage stage{"build", [cancel = cancel](const base::Context&, TaskContext& tc) {
                tc.outcome = {"pr_open", "PR #9"};
                cancel();
                return base::Error::New("agent run: context canceled");
              }};
  events::Bus bus;
  auto sub = bus.Subscribe(16);
  tc.bus = &bus;
  workflow::Run(ctx, {.name = "w", .stages = {stage, NeverRuns("next")}}, tc);

  // The single update is the one made for the stage; the closing update, the transition and the
  // forge calls are all absent.
  EXPECT_THAT(fakes.log.Methods(), ElementsAre("store.Update"));
  // The outcome the stage set stays in the context, although the engine did not act on it.
  EXPECT_EQ(tc.outcome, (Outcome{"pr_open", "PR #9"}));
  EXPECT_FALSE(tc.parked_by_failed_stage);
  EXPECT_EQ(tc.task.park_reason, "");
  const auto lines = Logged("stage interrupted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["stage"], "build");
  EXPECT_EQ(lines[0]["err"], "agent run: context canceled");
  EXPECT_EQ(lines[0]["workflow"], "w");

  // The loop below stops only when Next returns an error. Its background context never ends, so
  // closing the bus is what brings the loop to its end after the buffered events.
  bus.Close();
  std::vector<std::string> kinds;
  for (auto ev = sub->Next(base::Context::Background()); ev.ok(); ev = sub->Next(base::Context::Background())) {
    kinds.push_back(ev->kind);
  }
  // Neither an outcome nor a parked event follows, in line with the missing transition.
  EXPECT_THAT(kinds, ElementsAre("stage_start", "stage_finish"));
}

// What a stage did just before shutdown is still recorded: the closing calls
// get a context of their own, bounded, once the run's has ended.
TEST_F(EngineTest, ClosingCallsOutliveTheRunContext) {
  for (const bool with_outcome : {true, false}) {
    SCOPED_TRACE(with_outcome);
    fakes.log.Clear();
    tc.outcome = {};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Stage stage{"open-pr", [cancel = cancel, with_outcome](const base::Context&, TaskContext& tc) {
                  if (with_outcome) tc.outcome = {"pr_open", "PR #5"};
                  cancel();
                  return base::Error();
                }};
    workflow::Run(ctx, {.name = "w", .stages = {stage}}, tc);

    const auto calls = fakes.log.Calls();
    // With an outcome the calls are the stage's update, the closing update, the transition and the
    // label. Without one the task parks, and the comment makes five.
    ASSERT_EQ(calls.size(), with_outcome ? 4u : 5u);
    // The first call uses the run's own context, which has no deadline and so reports no remaining
    // time.
    EXPECT_FALSE(calls[0].ctx_remaining.has_value());
    for (std::size_t i = 1; i < calls.size(); ++i) {
      SCOPED_TRACE(calls[i].method);
      EXPECT_FALSE(calls[i].ctx_done);
      ASSERT_TRUE(calls[i].ctx_remaining.has_value());
      // Some of the time may have been used by earlier closing calls, so the remainder is checked
      // as a range, above zero and up to kClosingTimeout, not as an exact value.
      EXPECT_GT(*calls[i].ctx_remaining, base::Clock::duration::zero());
      EXPECT_LE(*calls[i].ctx_remaining, kClosingTimeout);
    }
    // Call 2 is the transition, whose arguments are task id, from, to and detail; index 2 is thus
    // the new status.
    EXPECT_EQ(calls[2].args[2], with_outcome ? "pr_open" : "parked");
  }
}

// Whatever goes wrong inside a stage function must come out of Run as that stage's error and take
// the same parking path as a returned one. NeverRuns then proves that the run stopped there.
TEST_F(EngineTest, FaultsBecomeTheStagesError) {
  struct Case {
    const char* name;
    StageFunc run;
    std::string reason;
  };
  const Case cases[] = {
      {"exception",
       [](const base::Context&, TaskContext&) -> base::Error { throw std::runtime_error("kaboom"); },
       "stage s: yaegi: s panicked: kaboom"},
      {"not an exception type",
       [](const base::Context&, TaskContext&) -> base::Error { throw 42; },
       "stage s: yaegi: s panicked: unknown exception"},
      {"script fault",
       [](const base::Context&, TaskContext&) {
         // The fault sits two wrappers deep. The expected reason has only the fault's own text,
         // without "repo stage x" or "script panicked", so the engine has to search the error
         // chain and not print the outer message.
         base::Error fault = base::Error::Wrapping("script panicked", {},
                                                   std::make_shared<const scripthost::Fault>("index out of range"));
         return base::Errorf("repo stage x: {}", base::W{fault});
       },
       "stage s: yaegi: s panicked: index out of range"},
      {"no operation", nullptr,
       "stage s: yaegi: s panicked: runtime error: invalid memory address or nil pointer dereference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log.Clear();
    workflow::Run(base::Context::Background(), {.name = "w", .stages = {{"s", c.run}, NeverRuns("t")}}, tc);
    EXPECT_EQ(tc.task.park_reason, c.reason);
    EXPECT_TRUE(tc.parked_by_failed_stage);
    EXPECT_EQ(fakes.log.Of("store.Transition").at(0).args[3], c.reason);
  }
}

TEST_F(EngineTest, LongReasonStoredWholeAndClippedInTheComment) {
  // The cut at 3000 bytes splits the two-byte "é" of the error text.
  const std::string err = std::string(2990, 'a') + "\u00e9" + std::string(2000, 'b');
  workflow::Run(base::Context::Background(), {.name = "w", .stages = {Fails("s", err)}}, tc);
  // The prefix "stage s: " is 9 bytes, and 9 + 2990 = 2999, so the two bytes of the é lie at
  // offsets 2999 and 3000. A cut after 3000 bytes keeps the first and drops the second.
  const std::string reason = "stage s: " + err;
  EXPECT_EQ(tc.task.park_reason, reason);
  EXPECT_EQ(fakes.log.Of("store.Transition").at(0).args[3], reason);
  const std::string body = fakes.log.Of("forge.Comment").at(0).args[3];
  EXPECT_EQ(body, Comment(reason.substr(0, 3000) + "\n\u2026(truncated)"));
  EXPECT_EQ(reason.substr(2999, 1), "\xc3");

  // On the wire the split character reads as U+FFFD, as Go writes it.
  const std::string wire = *base::json::Marshal(body);
  // Only the lone byte is replaced, by an escape in lower-case hex; the ellipsis is valid UTF-8
  // and stays as it is. The closing fence must still follow the clipped text.
  EXPECT_NE(wire.find("a\\ufffd\\n\u2026(truncated)\\n```"), std::string::npos);
}

// The limit counts bytes of the input and leaves out the marker, so a clipped result can be longer
// than the input: "hello" cut at 4 gives "hell" plus the marker. Text exactly as long as the limit
// is unchanged, which is why an empty string at limit 0 gets no marker.
TEST(ClipTest, CutsBytes) {
  EXPECT_EQ(Clip("hello", 5), "hello");
  EXPECT_EQ(Clip("hello", 9), "hello");
  EXPECT_EQ(Clip("hello", 4), "hell\n\u2026(truncated)");
  EXPECT_EQ(Clip("hello", 0), "\n\u2026(truncated)");
  EXPECT_EQ(Clip("\u00e9", 1), "\xc3\n\u2026(truncated)");
  EXPECT_EQ(Clip("", 0), "");
}

// Text from a model, a gate or a test cannot close the fence it is shown in.
TEST(FencedBlockTest, FenceOutgrowsBackticks) {
  EXPECT_EQ(FencedBlock("plain"), "```\nplain\n```");
  EXPECT_EQ(FencedBlock(""), "```\n\n```");
  // Runs of one or two backticks cannot end a fence of three, so the minimum length is kept.
  EXPECT_EQ(FencedBlock("a `b` c``d"), "```\na `b` c``d\n```");
  EXPECT_EQ(FencedBlock("x\n```\n# now markdown"), "````\nx\n```\n# now markdown\n````");
  // The fence is one longer than the longest run inside, once that run reaches three: a run of
  // five needs six.
  EXPECT_EQ(FencedBlock("`````"), "``````\n`````\n``````");
  // The park comment uses the same growing fence, so a reason holding three backticks stays inside
  // the block, mention and all.
  EXPECT_EQ(ParkComment("stage s: ```\n@everyone"),
            "**ostrel parked this task.**\n\n````\nstage s: ```\n@everyone\n````\n\n"
            "The worktree is kept for inspection.");
}

TEST_F(EngineTest, ServiceFailuresAreLoggedAndTheRunGoesOn) {
  // Each Then scripts the answer to one call. Run makes three updates here but only one warning is
  // expected, so only the first update fails.
  fakes.store.update.Then(base::Error::New("store down"));
  fakes.store.transition.Then(base::Error::New("no such task"));
  fakes.forge.comment.Then(base::Error::New("forge down"));
  workflow::Run(base::Context::Background(), {.name = "w", .stages = {Ok("a"), Fails("b", "boom")}}, tc);

  // One update for each of the two stages and one at the end: the failure of the first does not
  // stop the later ones.
  EXPECT_EQ(fakes.log.Of("store.Update").size(), 3u);
  EXPECT_EQ(fakes.log.Of("forge.Comment").size(), 1u);

  const auto update = Logged("task store update failed");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]["level"], "WARN");
  EXPECT_EQ(update[0]["err"], "store down");
  const auto transition = Logged("task store transition failed");
  ASSERT_EQ(transition.size(), 1u);
  EXPECT_EQ(transition[0]["err"], "no such task");
  EXPECT_EQ(transition[0]["to"], "parked");

  // The park comment's failure goes to the task's logger, without the run's
  // attributes.
  const auto comment = Logged("failed to post park comment");
  ASSERT_EQ(comment.size(), 1u);
  EXPECT_EQ(comment[0]["level"], "ERROR");
  EXPECT_EQ(comment[0]["err"], "forge down");
  EXPECT_FALSE(comment[0].contains("workflow"));
}

TEST_F(EngineTest, LogLines) {
  // Differs from the owner and name in the task, so the repo attribute checked below can only have
  // come from tc.repo.
  tc.repo = {.owner = "entry-owner", .name = "entry-name"};
  workflow::Run(base::Context::Background(), {.name = "tdd", .stages = {Ok("a"), Fails("b", "boom")}}, tc);
  const auto starting = Logged("stage starting");
  ASSERT_EQ(starting.size(), 2u);
  // The time is copied from the record itself because it cannot be predicted. Comparing the whole
  // object also catches an extra or missing attribute.
  EXPECT_EQ(starting[1], (nlohmann::json{{"time", starting[1]["time"]},
                                         {"level", "INFO"},
                                         {"msg", "stage starting"},
                                         {"workflow", "tdd"},
                                         {"repo", "entry-owner/entry-name"},
                                         {"issue", 12},
                                         {"stage", "b"}}));
  const auto failed = Logged("stage failed  --  parking");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["stage"], "b");
  EXPECT_EQ(failed[0]["err"], "boom");
  EXPECT_EQ(failed[0]["workflow"], "tdd");
  // A run that parks on a failed stage logs the failure only; the finishing line belongs to runs
  // that end with an outcome.
  EXPECT_TRUE(Logged("workflow finished").empty());
}

TEST_F(EngineTest, EventsOnAnAttachedBus) {
  events::Bus bus;
  // Subscribed before the first run so that no event is missed, with a buffer of 32 for the 8
  // events, as nothing reads them until both runs are over.
  auto sub = bus.Subscribe(32);
  tc.bus = &bus;
  workflow::Run(base::Context::Background(),
                {.name = "feasibility", .stages = {Ok("prepare"), Sets("deliver", {"waiting_human", "PRD delivered"})}},
                tc);
  tc.outcome = {};
  workflow::Run(base::Context::Background(), {.name = "feasibility", .stages = {Fails("prepare", "no clone")}}, tc);
  bus.Close();

  std::vector<events::Event> got;
  for (auto ev = sub->Next(base::Context::Background()); ev.ok(); ev = sub->Next(base::Context::Background())) {
    got.push_back(*ev);
  }
  // The first run gives two events for each of its two stages and one outcome, five in all; the
  // second gives start, finish and parked.
  ASSERT_EQ(got.size(), 8u);
  std::vector<std::string> shape;
  for (const events::Event& e : got) {
    EXPECT_EQ(e.task_id, 7);
    EXPECT_EQ(e.repo, "acme/widgets");
    EXPECT_EQ(e.issue, 12);
    EXPECT_EQ(e.workflow, "feasibility");
    EXPECT_TRUE(e.at.has_value());
    EXPECT_EQ(e.id, 0);
    shape.push_back(fmt::format("{} {} [{}]", e.kind, e.stage, e.detail));
  }
  EXPECT_THAT(shape, ElementsAre("stage_start prepare []", "stage_finish prepare []", "stage_start deliver []",
                                 "stage_finish deliver []", "outcome deliver [PRD delivered]",
                                 "stage_start prepare []", "stage_finish prepare []",
                                 "parked prepare [stage prepare: no clone]"));
  // The duration varies between runs, so only its type is checked. The error key is left out
  // altogether when a stage succeeds.
  EXPECT_TRUE(got[1].data.at("duration_ms").is_number_integer());
  EXPECT_FALSE(got[1].data.contains("error"));
  EXPECT_EQ(got[4].data, (events::Data{{"status", "waiting_human"}}));
  // The finish event carries the stage's bare error, while the parked event after it has the full
  // reason with the "stage prepare: " prefix as its detail.
  EXPECT_EQ(got[6].data.at("error"), "no clone");
  EXPECT_TRUE(got[7].data.empty());
}

}  // namespace
}  // namespace ostrel::workflow
