#include "internal/workflow/fakes/fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::workflow::fakes {
namespace {

using ::testing::ElementsAre;

TEST(FakesTest, RecordInOrderAndAnswerFromScripts) {
  Fakes f;
  f.forge.comment.Then(41).Then(base::Error::New("forge down")).Otherwise(99);
  f.trees.commit_all.Then(false);
  f.agent.run.Then(Returns({Echo({}, "parked"), base::Error::New("agent run failed")}));

  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(*f.forge.Comment(ctx, "o", "r", 1, "first"), 41);
  EXPECT_EQ(f.forge.Comment(ctx, "o", "r", 1, "second").error().message(), "forge down");
  EXPECT_EQ(*f.forge.Comment(ctx, "o", "r", 1, "third"), 99);
  EXPECT_EQ(*f.forge.Comment(ctx, "o", "r", 1, "fourth"), 99);
  EXPECT_FALSE(*f.trees.CommitAll(ctx, "/w", "msg"));
  EXPECT_TRUE(*f.trees.CommitAll(ctx, "/w", "msg"));
  f.store.Update(ctx, {.id = 5, .stage = "plan"});

  agentexec::Request req{.version = 1, .task_id = 5, .attempt = 2, .stage = "build", .model = "m/x"};
  agentexec::RunOutcome first = f.agent.Run(ctx, "/w", req);
  EXPECT_EQ(first.result.status, "parked");
  EXPECT_EQ(first.error.message(), "agent run failed");
  agentexec::RunOutcome second = f.agent.Run(ctx, "/w", req);
  EXPECT_FALSE(second.error);
  EXPECT_FALSE(second.result.ValidateFor(req));
  EXPECT_EQ(second.result.status, "passed");

  EXPECT_THAT(f.log.Methods(), ElementsAre("forge.Comment", "forge.Comment", "forge.Comment", "forge.Comment",
                                           "trees.CommitAll", "trees.CommitAll", "store.Update", "agent.Run",
                                           "agent.Run"));
  const auto comments = f.log.Of("forge.Comment");
  EXPECT_EQ(comments[1].args, (std::vector<std::string>{"o", "r", "1", "second"}));
  const auto update = f.log.Of("store.Update").at(0);
  EXPECT_EQ(update.task->stage, "plan");
  EXPECT_TRUE(update.args[0].starts_with(R"({"id":5,"owner":"")"));
  EXPECT_EQ(f.log.Of("agent.Run").at(0).request->stage, "build");
  EXPECT_EQ(f.log.Of("agent.Run").at(0).args[0], "/w");
}

TEST(FakesTest, RecordsTheContextAndActsOnCalls) {
  Fakes f;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  f.log.OnCall([cancel = cancel](const Call& c) {
    if (c.method == "trees.Push") cancel();
  });
  f.forge.SetStateLabel(ctx, "o", "r", 3, "agent:pr", {"a", "b"});
  EXPECT_FALSE(f.trees.Push(ctx, "/w", "br"));
  f.store.Transition(ctx, 3, "running", "parked", "why");

  const auto calls = f.log.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"o", "r", "3", "agent:pr", "a,b"}));
  EXPECT_FALSE(calls[0].ctx_done);
  ASSERT_TRUE(calls[0].ctx_remaining.has_value());
  EXPECT_GT(*calls[0].ctx_remaining, std::chrono::minutes(59));
  EXPECT_TRUE(calls[2].ctx_done);
}

}  // namespace
}  // namespace ostrel::workflow::fakes
