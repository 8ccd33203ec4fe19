#include "cmd/ostrel-agent/agent_stage.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace ostrel::worker {
namespace {

using namespace std::chrono_literals;

agentexec::Request WithWallClock(base::Duration d) {
  agentexec::Request r;
  r.budget.wall_clock = d;
  return r;
}

TEST(StageBudgetTest, SumsTheWallClocksOfWhatTheMessageRuns) {
  struct Case {
    std::string name;
    agentexec::AgentRequestMessage msg;
    base::Clock::duration want;
  };
  std::vector<Case> cases = {
      {"single without a wall clock", {}, base::Clock::duration::zero()},
      {"single", {.request = WithWallClock(10min)}, 10min},
      {"batch", {.workflow = "implement", .stages = {WithWallClock(10min), WithWallClock(5min)}}, 15min},
      {"batch where one stage has none",
       {.workflow = "implement", .stages = {WithWallClock(10min), WithWallClock(0s)}},
       10min + kDefaultStageBudget},
      {"batch where none has one", {.workflow = "implement", .stages = {WithWallClock(0s)}},
       base::Clock::duration::zero()},
      // Stages without a workflow are not a batch: the single request counts.
      {"stages without workflow", {.request = WithWallClock(1min), .stages = {WithWallClock(10min)}}, 1min},
      {"absurd wall clocks saturate",
       {.workflow = "w", .stages = {WithWallClock(base::Duration::max()), WithWallClock(base::Duration::max())}},
       base::Clock::duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StageBudget(c.msg), c.want);
  }
}

TEST(AgentStageHandlerTest, DecodesWithGoRulesAndReportsWhatTheLoopLogs) {
  auto handler = NewAgentStageHandler();
  auto bad = handler->Decode(R"({"task_id":1.5})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal number 1.5 into Go struct field AgentRequestMessage.task_id of type int64");
  EXPECT_FALSE(handler->Decode("not json").ok());

  auto req = handler->Decode(
      R"({"Task_ID":4,"attempt":2,"stage":"plan","workflow":"","request":{"budget":{"wall_clock":60000000000}}})");
  ASSERT_TRUE(req.ok()) << req.error().message();
  const StageInfo& info = (*req)->Info();
  EXPECT_EQ(info.task_id, 4);
  EXPECT_EQ(info.attempt, 2);
  EXPECT_EQ(info.stage, "plan");
  EXPECT_EQ(info.budget, 1min);
}

// An agent run that fails is answered all the same: its error travels in the
// envelope, and the handling succeeds (so the loop acknowledges the message).
TEST(AgentStageHandlerTest, AFailedAgentRunStillYieldsAnEnvelope) {
  class FailingRunner : public agentexec::Runner {
   public:
    agentexec::RunOutcome Run(const base::Context&, const std::string&,
                              const agentexec::Request&) override {
      return {.result = {.status = "blocked"}, .error = base::Error::New("provider unreachable")};
    }
  };
  auto handler = NewAgentStageHandler(
      [](const std::map<std::string, agentexec::Provider>&, const base::Logger&) {
        return std::unique_ptr<agentexec::Runner>(std::make_unique<FailingRunner>());
      });
  auto req = handler->Decode(R"({"task_id":3,"stage":"build","request":{"version":1}})");
  ASSERT_TRUE(req.ok()) << req.error().message();
  base::Logger log = base::Logger::JSON({.sink = [](std::string_view) {}});
  auto reply = (*req)->Handle(base::Context::Background(), log);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, "blocked");
  EXPECT_EQ(reply->envelope,
            R"({"version":1,"result":{"version":0,"task_id":0,"attempt":0,"stage":"","status":"blocked"},)"
            R"("error":"provider unreachable","channel":"response"})");
}

}  // namespace
}  // namespace ostrel::worker
