/*
 * Pins the JSON of the task-run request and reply and the subject built from a task id. The record
 * test decodes and encodes golden inputs. The wire test goes one way only: it encodes records
 * built here and compares them with the golden text stored under the same case name.
 */
#include "internal/taskrun/taskrun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <limits>

#include "internal/natsrpc/fakeservices/testbed.h"

namespace ostrel::taskrun {
namespace {

// The records compare whole (a member without == would quietly delete it).
static_assert(std::equality_comparable<Request>);
static_assert(std::equality_comparable<Response>);

using natsrpc::fakeservices::RoundTripOf;

// Go's decoding and encoding of the request and the reply, written by
// tools/golden/taskrecords.
TEST(TaskRunRecordsTest, GoldenRecords) {
  natsrpc::fakeservices::ExpectRecordsGolden(
      "internal/taskrun/testdata/records.golden",
      {{"request", RoundTripOf<Request>()}, {"response", RoundTripOf<Response>()}});
}

TEST(TaskRunRecordsTest, GoldenWire) {
  auto wire = natsrpc::fakeservices::ReadWireGolden("internal/taskrun/testdata/wire.golden");
  // The numbers include a token count too large for 32 bits and the lowest 64-bit comment id, so a
  // narrower type anywhere would show.
  store::Task full{.id = 42,
                   .owner = "acme",
                   .repo = "widgets",
                   .issue_number = 12,
                   .title = std::string(natsrpc::fakeservices::kHostileText.substr(
                       0, natsrpc::fakeservices::kHostileText.size() - 1)),
                   .labels = "bug",
                   .status = "running",
                   .workflow = "implement",
                   .stage = "open-pr",
                   .branch = "ostrel/issue-12",
                   .pr_number = 34,
                   .tokens_used = 123456789012,
                   .watch_comment_id = std::numeric_limits<std::int64_t>::min(),
                   .source = "github"};
  // The name is both the key into the golden file and the label of a failure. The encoding is kept
  // as a Result, so an error surfaces in the loop, under that name.
  struct Case {
    const char* name;
    base::Result<std::string> got;
  };
  // The replies cover the shapes a caller can meet: nothing set, an error without a task, a task
  // with a status, and a parked task with neither status nor error. The two requests show a filled
  // record and one whose optional members are absent.
  const Case cases[] = {
      {"empty", base::json::Marshal(Response{})},
      {"rejected", base::json::Marshal(Response{.error = "decode taskrun request: unexpected end of JSON input"})},
      {"complete", base::json::Marshal(Response{.task = full, .status = "pr_open"})},
      {"parked", base::json::Marshal(Response{
                     .task = store::Task{.id = 42, .stage = "build", .park_reason = "stage build: boom"}})},
      {"request",
       base::json::Marshal(Request{
           .task = store::Task{.id = 7, .owner = "acme", .repo = "widgets", .issue_number = 3},
           .repo = {.owner = "acme", .name = "widgets", .gate = {{"make", "test"}}},
           .cfg = {.models = config::StringMap{{"builder", "local/m"}},
                   .budgets = {.max_steps = 12, .wall_clock = config::Duration(std::chrono::seconds(90))}},
           .providers = std::map<std::string, agentexec::Provider>{
               {"local", {.class_name = "openai-compatible",
                          .api_key_env = "LOCAL_KEY",
                          .base_url = "http://127.0.0.1:1/v1"}}}})},
      {"request_empty", base::json::Marshal(Request{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the test, since the next line reads the value. A mere mismatch there lets the
    // remaining cases run.
    ASSERT_TRUE(c.got.ok()) << c.got.error().message();
    EXPECT_EQ(*c.got, wire[c.name]);
  }
}

TEST(TaskRunRecordsTest, SubjectForTask) {
  EXPECT_EQ(SubjectForTask(42), "ostrel.taskrun.42");
  // The highest id gives 19 plain digits, with no sign, grouping or exponent.
  EXPECT_EQ(SubjectForTask(std::numeric_limits<std::int64_t>::max()), "ostrel.taskrun.9223372036854775807");
}

}  // namespace
}  // namespace ostrel::taskrun
