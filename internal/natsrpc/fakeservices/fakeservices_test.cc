#include "internal/natsrpc/fakeservices/fakeservices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "internal/natsrpc/fakeservices/testbed.h"

namespace ostrel::natsrpc::fakeservices {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class FakeServicesTest : public TestbedTest {};

// Unscripted, every subject answers success; ids and numbers count per
// subject; the journal keeps the order, the bodies and the decoded requests.
TEST_F(FakeServicesTest, DefaultsAndJournal) {
  forgerpc::Client forge(bed_->conn(), 5s);
  storerpc::Client store(bed_->conn(), 5s);
  worktreerpc::Client trees(bed_->conn(), 5s);

  auto prepared = trees.Prepare(bg_, "acme", "widgets", "main", 7, "t", "b", "bug");
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(prepared->dir, "/srv/worktrees/acme/widgets/7");
  EXPECT_EQ(prepared->branch, "ostrel/issue-7");
  EXPECT_EQ(*forge.Comment(bg_, "acme", "widgets", 7, "one"), 1);
  EXPECT_EQ(*forge.Comment(bg_, "acme", "widgets", 7, "two"), 2);
  EXPECT_EQ(*forge.CreatePR(bg_, "acme", "widgets", "t", "ostrel/issue-7", "main", "b"), 1);
  EXPECT_FALSE(forge.CloseIssue(bg_, "acme", "widgets", 7, ""));
  forge.SetStateLabel(bg_, "acme", "widgets", 7, "ostrel:pr", {"ostrel:pr"});
  EXPECT_FALSE(store.Update(bg_, store::Task{.id = 3}));
  EXPECT_FALSE(store.Transition(bg_, 3, "running", "pr_open", ""));
  EXPECT_FALSE(trees.Push(bg_, "acme", "widgets", 7, "ostrel/issue-7"));

  EXPECT_THAT(fakes().CalledSubjects(),
              ElementsAre("ostrel.worktree.prepare", "ostrel.forge.comment", "ostrel.forge.comment",
                          "ostrel.forge.create_pr", "ostrel.forge.close_issue", "ostrel.forge.set_state_label",
                          "ostrel.store.update", "ostrel.store.transition", "ostrel.worktree.push"));
  EXPECT_EQ(Subjects().size(), 8u);
  auto comments = fakes().Of(forgerpc::kCommentSubject);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[1].seq, 2);
  EXPECT_EQ(comments[1].As<forgerpc::CommentRequest>().body, "two");
  EXPECT_EQ(comments[1].data, R"({"Owner":"acme","Repo":"widgets","Number":7,"Body":"two"})");
  EXPECT_EQ(fakes().Of(storerpc::kUpdateSubject)[0].As<storerpc::UpdateRequest>().task.id, 3);

  fakes().ClearCalls();
  EXPECT_TRUE(fakes().Calls().empty());
  EXPECT_EQ(*forge.Comment(bg_, "acme", "widgets", 7, "three"), 3);
}

// Queued answers go first, one per call; then the subject's handler, which a
// test may replace (a hook that does the service's work).
TEST_F(FakeServicesTest, ScriptedAnswersThenTheHandler) {
  worktreerpc::Client trees(bed_->conn(), 5s);
  fakes().Then(worktreerpc::kPushSubject, Answer::Refuse("push rejected"));
  fakes().Then(worktreerpc::kPushSubject, Answer::Raw("{}"));
  std::atomic<int> hooked{0};
  fakes().Handle(worktreerpc::kPushSubject, [&](const Call& c) {
    ++hooked;
    const auto& req = c.As<worktreerpc::PushRequest>();
    if (req.branch.empty()) return Answer::Refuse("no branch");
    return Answer::Reply(worktreerpc::Response{});
  });

  EXPECT_EQ(trees.Push(bg_, "a", "r", 1, "b").message(), "push rejected");
  EXPECT_FALSE(trees.Push(bg_, "a", "r", 1, "b"));
  EXPECT_EQ(hooked, 0);
  EXPECT_FALSE(trees.Push(bg_, "a", "r", 1, "b"));
  EXPECT_EQ(trees.Push(bg_, "a", "r", 1, "").message(), "no branch");
  EXPECT_EQ(hooked, 2);

  // Restored to the default.
  fakes().Handle(worktreerpc::kPushSubject, DefaultHandler(worktreerpc::kPushSubject));
  EXPECT_FALSE(trees.Push(bg_, "a", "r", 1, ""));
}

// A body the service cannot decode is journaled with the reason and refused,
// as a real service would; the handler never sees it.
TEST_F(FakeServicesTest, AnUndecodableRequestIsRefused) {
  fakes().Handle(forgerpc::kCommentSubject, [](const Call&) -> Answer {
    ADD_FAILURE() << "handler called";
    return Answer::Silence();
  });
  Client rpc{bed_->conn(), 5s};
  auto bad = rpc.Request(bg_, forgerpc::kCommentSubject, R"({"Number": "12"})");
  ASSERT_TRUE(bad.ok()) << bad.error().message();
  EXPECT_EQ(*bad, R"({"error":"decode request: json: cannot unmarshal string into Go struct field )"
                  R"(CommentRequest.Number of type int"})");
  auto calls = fakes().Of(forgerpc::kCommentSubject);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, R"({"Number": "12"})");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(calls[0].request));
  EXPECT_THAT(calls[0].decode_error, StartsWith("json: cannot unmarshal string"));
}

// A delayed answer arrives late; one still pending when the services stop is
// dropped without holding up their end.
TEST_F(FakeServicesTest, DelaysAndStopping) {
  storerpc::Client store(bed_->conn(), 5s);
  fakes().Then(storerpc::kUpdateSubject, Answer::Refuse("late").After(200ms));
  EXPECT_EQ(store.Update(bg_, store::Task{}).message(), "late");

  fakes().Then(storerpc::kUpdateSubject, Answer::Reply(storerpc::Response{}).After(1h));
  base::Error err = storerpc::Client(bed_->conn(), 200ms).Update(bg_, store::Task{});
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.message();
  bed_.reset();  // would hang for the hour if the delay held it
}

TEST_F(FakeServicesTest, WaitForCallsIsBoundedByItsContext) {
  auto [short_ctx, cancel] = base::WithTimeout(bg_, 100ms);
  EXPECT_FALSE(fakes().WaitForCalls(short_ctx, 1));
  EXPECT_FALSE(storerpc::Client(bed_->conn(), 5s).Update(bg_, store::Task{}));
  EXPECT_TRUE(fakes().WaitForCalls(bg_, 1));
}

}  // namespace
}  // namespace ostrel::natsrpc::fakeservices
