/*
 * Pins the JSON of the store records and the behaviour of the client that sends them. The record
 * test compares encodings with golden files. The client tests send real requests through the test
 * bed's connection, then look at what the fake store recorded, or script its next answer and check
 * the error that comes back.
 */
#include "internal/storerpc/storerpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "internal/natsrpc/fakeservices/testbed.h"

namespace ostrel::storerpc {
namespace {

using natsrpc::fakeservices::Answer;
using natsrpc::fakeservices::kHostileText;
using natsrpc::fakeservices::RoundTripOf;
using namespace std::chrono_literals;

// Go's decoding and encoding of every store record, written by
// tools/golden/svcrecords.
TEST(StoreRecordsTest, GoldenRecords) {
  natsrpc::fakeservices::ExpectRecordsGolden("internal/storerpc/testdata/records.golden",
                                             {{"update_request", RoundTripOf<UpdateRequest>()},
                                              {"transition_request", RoundTripOf<TransitionRequest>()},
                                              {"store_response", RoundTripOf<Response>()}});
  auto wire = natsrpc::fakeservices::ReadWireGolden("internal/storerpc/testdata/wire.golden");
  EXPECT_EQ(*base::json::Marshal(Response{}), wire["response"]);
  EXPECT_EQ(*base::json::Marshal(Response{.envelope = {"task 42 not found"}}), wire["response_error"]);
}

class StoreClientTest : public natsrpc::fakeservices::TestbedTest {};

// The whole task record travels on every update; transitions carry the
// id exactly over its whole range.
TEST_F(StoreClientTest, RequestsOnTheWire) {
  // A client built without a timeout gets the default, pinned here at 60 seconds.
  EXPECT_EQ(Client(bed_->conn()).timeout, 60s);
  Client client(bed_->conn(), 5s);
  // The calls go through the interface, so they also show that the client's overrides are the ones
  // reached.
  store::WorkflowStore& s = client;
  auto wire = natsrpc::fakeservices::ReadWireGolden("internal/storerpc/testdata/wire.golden");

  // Nearly every kind of value is set: hostile text, a token count beyond 32 bits and the lowest
  // 64-bit id.
  const store::Task task{.id = 42, .owner = "acme", .repo = "widgets", .issue_number = 12, .title = std::string(kHostileText),
                         .labels = "bug, feature", .status = "running", .workflow = "implement", .stage = "build",
                         .branch = "ostrel/issue-12", .notes = "- n1\n", .tokens_used = 123456789012,
                         .iterations = 9, .attempt = 2,
                         .watch_comment_id = std::numeric_limits<std::int64_t>::min(), .source = "github"};
  ASSERT_FALSE(s.Update(bg_, task));
  // A default task has id 0. The client sends it all the same, as it does not check the record.
  ASSERT_FALSE(s.Update(bg_, store::Task{}));
  ASSERT_FALSE(s.Transition(bg_, 42, "running", "parked", "stage build: " + std::string(kHostileText)));
  // The highest id, 9223372036854775807, would be rounded if it passed through a double on the
  // way.
  ASSERT_FALSE(s.Transition(bg_, std::numeric_limits<std::int64_t>::max(), "running", "pr_open", ""));

  auto updates = fakes().Of(kUpdateSubject);
  auto transitions = fakes().Of(kTransitionSubject);
  ASSERT_EQ(updates.size(), 2u);
  ASSERT_EQ(transitions.size(), 2u);
  // Raw bytes are compared, so key order and escaping count as well as values. The indexes follow
  // the order in which the calls were made.
  EXPECT_EQ(updates[0].data, wire["update"]);
  EXPECT_EQ(updates[1].data, wire["update_empty"]);
  EXPECT_EQ(transitions[0].data, wire["transition"]);
  EXPECT_EQ(transitions[1].data, wire["transition_max"]);
  EXPECT_EQ(updates[0].As<UpdateRequest>().task.watch_comment_id, task.watch_comment_id);
  EXPECT_EQ(transitions[1].As<TransitionRequest>().task_id, std::numeric_limits<std::int64_t>::max());
}

TEST_F(StoreClientTest, ARefusalIsTheStoresText) {
  Client client(bed_->conn(), 5s);
  // The answers are scripted before the calls that are to receive them.
  fakes().Then(kUpdateSubject, Answer::Refuse("task 42 not found"));
  fakes().Then(kTransitionSubject, Answer::Refuse("task 42 is not running"));
  base::Error err = client.Update(bg_, store::Task{.id = 42});
  ASSERT_TRUE(err);
  // The store's text arrives bare, with no subject in front, unlike the timeout error at the end
  // of this test.
  EXPECT_EQ(err.message(), "task 42 not found");
  err = client.Transition(bg_, 42, "running", "parked", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "task 42 is not running");

  // With no reply at all, the call ends by its own timeout. This client has 200 ms, so the test
  // does not wait out the 5 seconds of the other one.
  fakes().Then(kTransitionSubject, Answer::Silence());
  err = Client(bed_->conn(), 200ms).Transition(bg_, 42, "running", "parked", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "ostrel.store.transition: context deadline exceeded");
}

}  // namespace
}  // namespace ostrel::storerpc
