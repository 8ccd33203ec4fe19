#include "internal/worktreerpc/worktreerpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/natsrpc/fakeservices/testbed.h"

namespace ostrel::worktreerpc {
namespace {

using natsrpc::fakeservices::Answer;
using natsrpc::fakeservices::kHostileText;
using natsrpc::fakeservices::RoundTripOf;
using namespace std::chrono_literals;

// Go's decoding and encoding of every worktree record, written by
// tools/golden/svcrecords.
TEST(WorktreeRecordsTest, GoldenRecords) {
  natsrpc::fakeservices::ExpectRecordsGolden("internal/worktreerpc/testdata/records.golden",
                                             {{"prepare_request", RoundTripOf<PrepareRequest>()},
                                              {"prepare_response", RoundTripOf<PrepareResponse>()},
                                              {"push_request", RoundTripOf<PushRequest>()},
                                              {"worktree_response", RoundTripOf<Response>()}});
  auto wire = natsrpc::fakeservices::ReadWireGolden("internal/worktreerpc/testdata/wire.golden");
  EXPECT_EQ(*base::json::Marshal(PrepareResponse{.dir = "/srv/worktrees/acme/widgets/12",
                                                 .branch = "ostrel/issue-12"}),
            wire["prepare_response"]);
  EXPECT_EQ(*base::json::Marshal(PrepareResponse{.envelope = {"clone failed"}}), wire["prepare_response_error"]);
  EXPECT_EQ(*base::json::Marshal(Response{}), wire["response"]);
  EXPECT_EQ(*base::json::Marshal(Response{.envelope = {"push rejected: non-fast-forward"}}),
            wire["response_error"]);
}

class WorktreeClientTest : public natsrpc::fakeservices::TestbedTest {};

// Lower-case keys, all written; the service's directory and branch come back.
TEST_F(WorktreeClientTest, PrepareAndPushOnTheWire) {
  EXPECT_EQ(Client(bed_->conn()).timeout, 60s);
  Client client(bed_->conn(), 5s);
  auto wire = natsrpc::fakeservices::ReadWireGolden("internal/worktreerpc/testdata/wire.golden");

  auto prepared = client.Prepare(bg_, "acme", "widgets", "main", 12, std::string(kHostileText), "It <breaks> & more",
                                 "bug, feature");
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(*prepared, (workflow::Prepared{.dir = "/srv/worktrees/acme/widgets/12", .branch = "ostrel/issue-12"}));
  EXPECT_EQ(fakes().Of(kPrepareSubject).back().data, wire["prepare"]);

  prepared = client.Prepare(bg_, "", "", "", 0, "", "", "");
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(fakes().Of(kPrepareSubject).back().data, wire["prepare_empty"]);

  ASSERT_FALSE(client.Push(bg_, "acme", "widgets", 12, "ostrel/issue-12"));
  EXPECT_EQ(fakes().Of(kPushSubject).back().data, wire["push"]);
}

// A refusal is the service's text, with a remote's credentials masked: the
// text ends up in the park comment on the issue.
TEST_F(WorktreeClientTest, ARefusalIsTheServicesTextWithoutCredentials) {
  Client client(bed_->conn(), 5s);
  fakes().Then(kPrepareSubject, Answer::Raw(R"({"dir": "/d", "branch": "b", "error": "clone failed"})"));
  auto prepared = client.Prepare(bg_, "acme", "widgets", "main", 12, "t", "b", "");
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().message(), "clone failed");

  fakes().Then(kPushSubject, Answer::Refuse("git push https://x-access-token:ghs_SECRET@github.com/acme/w.git "
                                                  "ostrel/issue-12: exit status 128"));
  base::Error err = client.Push(bg_, "acme", "widgets", 12, "ostrel/issue-12");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "git push https://xxxxx@github.com/acme/w.git ostrel/issue-12: exit status 128");
}

}  // namespace
}  // namespace ostrel::worktreerpc
