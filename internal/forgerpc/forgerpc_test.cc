#include "internal/forgerpc/forgerpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "base/testsupport/nats_server.h"
#include "internal/natsrpc/fakeservices/testbed.h"

namespace ostrel::forgerpc {
namespace {

namespace nats = infrastructure::eventbus::nats;
using natsrpc::fakeservices::Answer;
using natsrpc::fakeservices::kHostileText;
using natsrpc::fakeservices::RoundTripOf;
using namespace std::chrono_literals;
using namespace std::string_literals;

const std::vector<std::string> kStateLabels = {"ostrel:queued", "ostrel:working", "ostrel:waiting", "ostrel:pr",
                                               "ostrel:parked"};

// Go's decoding and encoding of every forge record, written by
// tools/golden/svcrecords.
TEST(ForgeRecordsTest, GoldenRecords) {
  natsrpc::fakeservices::ExpectRecordsGolden(
      "internal/forgerpc/testdata/records.golden",
      {{"comment_request", RoundTripOf<CommentRequest>()},
       {"close_issue_request", RoundTripOf<CloseIssueRequest>()},
       {"create_pr_request", RoundTripOf<CreatePRRequest>()},
       {"set_state_label_request", RoundTripOf<SetStateLabelRequest>()},
       {"comment_response", RoundTripOf<CommentResponse>()},
       {"create_pr_response", RoundTripOf<CreatePRResponse>()},
       {"forge_response", RoundTripOf<Response>()}});

  // The replies as the fake forge writes them.
  auto wire = natsrpc::fakeservices::ReadWireGolden("internal/forgerpc/testdata/wire.golden");
  EXPECT_EQ(*base::json::Marshal(CommentResponse{.id = 9007199254740993}), wire["comment_response"]);
  EXPECT_EQ(*base::json::Marshal(CommentResponse{.envelope = {"comment failed: 422 <body>"}}),
            wire["comment_response_error"]);
  EXPECT_EQ(*base::json::Marshal(CreatePRResponse{.number = 34}), wire["create_pr_response"]);
  EXPECT_EQ(*base::json::Marshal(Response{}), wire["response"]);
  EXPECT_EQ(*base::json::Marshal(Response{.envelope = {"issue not found"}}), wire["response_error"]);
}

class ForgeClientTest : public natsrpc::fakeservices::TestbedTest {
 protected:
  // The body of the last request on subject.
  std::string LastBody(std::string_view subject) {
    auto calls = fakes().Of(subject);
    return calls.empty() ? "<none>" : calls.back().data;
  }
};

// Each operation sends Go's bytes (capitalised keys, null for no known
// labels) and reads the service's answer.
TEST_F(ForgeClientTest, RequestsOnTheWireAndRepliesRead) {
  EXPECT_EQ(Client(bed_->conn()).timeout, 60s);
  Client client(bed_->conn(), 5s);
  workflow::Forger& forge = client;
  auto wire = natsrpc::fakeservices::ReadWireGolden("internal/forgerpc/testdata/wire.golden");

  fakes().Then(kCommentSubject, Answer::Reply(CommentResponse{.id = 9007199254740993}));
  auto id = forge.Comment(bg_, "acme", "widgets", 12, std::string(kHostileText));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, 9007199254740993);
  EXPECT_EQ(LastBody(kCommentSubject), wire["comment"]);
  EXPECT_EQ(fakes().Of(kCommentSubject).back().As<CommentRequest>().body,
            "Fix <b> & \"q\"\n\u2028 bad \ufffd end\0"s);

  EXPECT_FALSE(forge.CloseIssue(bg_, "acme", "widgets", 12, ""));
  EXPECT_EQ(LastBody(kCloseIssueSubject), wire["close_issue"]);
  EXPECT_FALSE(forge.CloseIssue(bg_, "acme", "widgets", std::numeric_limits<std::int64_t>::max(),
                                "Won't do: out of scope."));
  EXPECT_EQ(LastBody(kCloseIssueSubject), wire["close_issue_comment"]);

  fakes().Then(kCreatePRSubject, Answer::Raw(R"({"number": 34, "html_url": "https://x/pull/34"})"));
  auto pr = forge.CreatePR(bg_, "acme", "widgets", "Fix #12: crash", "ostrel/issue-12", "main",
                           "Closes #12\n\n```diff\n+x <y>\n```");
  ASSERT_TRUE(pr.ok()) << pr.error().message();
  EXPECT_EQ(*pr, 34);
  EXPECT_EQ(LastBody(kCreatePRSubject), wire["create_pr"]);

  forge.SetStateLabel(bg_, "acme", "widgets", 12, "ostrel:pr", kStateLabels);
  EXPECT_EQ(LastBody(kSetStateLabelSubject), wire["set_state_label"]);
  forge.SetStateLabel(bg_, "acme", "widgets", 12, "", {});
  EXPECT_EQ(LastBody(kSetStateLabelSubject), wire["set_state_label_none"]);

  EXPECT_THAT(fakes().CalledSubjects(),
              ::testing::ElementsAre(kCommentSubject, kCloseIssueSubject, kCloseIssueSubject, kCreatePRSubject,
                                     kSetStateLabelSubject, kSetStateLabelSubject));
}

// The service's "error" member is the caller's error, exactly, whatever else
// the reply holds.
TEST_F(ForgeClientTest, ARefusalIsTheServicesText) {
  Client client(bed_->conn(), 5s);
  fakes().Then(kCommentSubject, Answer::Raw(R"({"id": 77, "error": "comment failed: 422"})"));
  auto id = client.Comment(bg_, "acme", "widgets", 12, "hi");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "comment failed: 422");

  fakes().Then(kCreatePRSubject,
                     Answer::Reply(CreatePRResponse{.number = 3, .envelope = {"a pull request already exists"}}));
  auto pr = client.CreatePR(bg_, "acme", "widgets", "t", "h", "main", "b");
  ASSERT_FALSE(pr.ok());
  EXPECT_EQ(pr.error().message(), "a pull request already exists");

  fakes().Then(kCloseIssueSubject, Answer::Refuse("issue not found"));
  base::Error err = client.CloseIssue(bg_, "acme", "widgets", 12, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "issue not found");

  // A reply the client cannot read is not mistaken for success.
  fakes().Then(kCommentSubject, Answer::Raw(R"({"id": "77"})"));
  id = client.Comment(bg_, "acme", "widgets", 12, "hi");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(),
            "ostrel.forge.comment: decode response: json: cannot unmarshal string into Go struct field "
            "CommentResponse.id of type int64");
}

// Setting a state label is best effort: it waits for the answer like the
// other calls, and whatever the answer, or none, it returns normally.
TEST_F(ForgeClientTest, SetStateLabelIgnoresEveryFailure) {
  Client client(bed_->conn(), 300ms);
  const Answer answers[] = {Answer::Refuse("label not found"), Answer::Raw("not json"), Answer::Silence()};
  for (const Answer& a : answers) {
    fakes().Then(kSetStateLabelSubject, a);
    client.SetStateLabel(bg_, "acme", "widgets", 12, "ostrel:parked", kStateLabels);
  }
  EXPECT_EQ(fakes().Of(kSetStateLabelSubject).size(), 3u);

  // It waits for a late answer within its time-out.
  fakes().Then(kSetStateLabelSubject, Answer::Reply(Response{}).After(200ms));
  const auto start = base::Clock::now();
  Client patient(bed_->conn(), 30s);
  patient.SetStateLabel(bg_, "acme", "widgets", 12, "ostrel:pr", kStateLabels);
  EXPECT_GE(base::Clock::now() - start, 200ms);

  // No forge service at all.
  auto bare = base::testsupport::NatsServer::Start({.jetstream = false});
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  auto conn = nats::Dial((*bare)->url(), "");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Client(*conn, 5s).SetStateLabel(bg_, "acme", "widgets", 12, "ostrel:pr", kStateLabels);
  auto id = Client(*conn, 5s).Comment(bg_, "acme", "widgets", 12, "hi");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "ostrel.forge.comment: nats: no responders available for request");
}

}  // namespace
}  // namespace ostrel::forgerpc
