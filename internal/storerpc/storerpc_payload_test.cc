// Store requests larger than the server's maximum payload (nats-server's
// default, 1 MiB): the run's texts are cut to fit, the request's own never.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/natsrpc/fakeservices/testbed.h"
#include "internal/storerpc/storerpc.h"

namespace ostrel::storerpc {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects the client's log lines in memory, so a test can check the warning about a cut or unsent
// request along with the request itself.
class StorePayloadTest : public natsrpc::fakeservices::TestbedTest {
 protected:
  base::Logger Log() {
    // The sink refers to the fixture. Each client is a local of the test body and is gone before
    // log_ is.
    return base::Logger::JSON({.sink = [this](std::string_view line) { log_ += line; }});
  }
  std::string log_;
};

TEST_F(StorePayloadTest, TheRunsTextsAreCutToFitAndTheRequestsOwnAreNot) {
  // The sizes below are chosen around this limit of 1,048,576 bytes.
  ASSERT_EQ(bed_->conn().MaxPayload(), 1 << 20);
  Client client(bed_->conn(), std::chrono::seconds(10), Log());
  const std::string big(3 << 20, 'n');
  // The 100,000-byte body fits. The notes, at 3,145,728 bytes, and the plan, at 1,048,576, each
  // leave no room for the rest of the record, so both must be cut.
  const store::Task task{.id = 42, .title = "Fix <b> & \"q\"",
                         .body = std::string(100000, 'b'), .labels = "bug", .plan = std::string(1 << 20, 'p'),
                         .notes = big, .park_reason = "stage build: too long"};
  ASSERT_FALSE(client.Update(bg_, task));
  std::vector<natsrpc::fakeservices::Call> updates = fakes().Of(kUpdateSubject);
  ASSERT_EQ(updates.size(), 1u);
  const store::Task sent = updates[0].As<UpdateRequest>().task;
  // Measures the encoded message, where keys and escapes count too, not the raw texts.
  EXPECT_LE(updates[0].data.size(), 1u << 20);
  EXPECT_EQ(sent.title, task.title);
  EXPECT_EQ(sent.body, task.body);
  EXPECT_EQ(sent.labels, task.labels);
  EXPECT_EQ(sent.park_reason, task.park_reason);
  // Nothing of the notes is left but the marker, while the short park reason above passes whole.
  EXPECT_EQ(sent.notes, std::string(natsrpc::kCutMarker));
  EXPECT_THAT(sent.plan, EndsWith(natsrpc::kCutMarker));
  EXPECT_THAT(log_, HasSubstr(R"("level":"WARN","msg":"ostrel.store.update request cut to fit the maximum payload",)"
                              R"("fields":"notes, plan","max_payload":1048576)"));

  ASSERT_FALSE(client.Transition(bg_, 42, "running", "parked", big));
  std::vector<natsrpc::fakeservices::Call> transitions = fakes().Of(kTransitionSubject);
  ASSERT_EQ(transitions.size(), 1u);
  const TransitionRequest t = transitions[0].As<TransitionRequest>();
  EXPECT_EQ(t.to, "parked");
  EXPECT_THAT(t.detail, EndsWith(natsrpc::kCutMarker));
  // The cut must use most of the room: over 1,000,000 of the 1,048,576 bytes still carry detail.
  EXPECT_GT(t.detail.size(), 1000000u);
}

// A request too large with its own texts alone is not sent.
TEST_F(StorePayloadTest, ARequestThatStillDoesNotFitIsNotSent) {
  Client client(bed_->conn(), std::chrono::seconds(10), Log());
  // The body alone is 2,097,152 bytes, twice the limit, and is not among the texts that may be
  // cut. Giving up the one-byte notes cannot help.
  base::Error err = client.Update(bg_, store::Task{.id = 42, .body = std::string(2 << 20, 'b'), .notes = "n"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, natsrpc::ErrPayloadTooLarge));
  EXPECT_THAT(err.message(), HasSubstr("the record exceeded the maximum payload of 1048576 bytes"));
  EXPECT_THAT(fakes().Calls(), IsEmpty());
  EXPECT_THAT(log_, HasSubstr(R"("level":"WARN","msg":"store request not sent","subject":"ostrel.store.update",)"
                              R"("task":42,"err":"ostrel.store.update request of )"));
}

}  // namespace
}  // namespace ostrel::storerpc
