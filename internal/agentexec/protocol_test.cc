#include "internal/agentexec/protocol.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/testsupport/golden.h"

namespace ostrel::agentexec {
namespace {

using base::testsupport::Unhex;

template <typename T>
void Replay(const std::string& input, const std::string& want_out, const std::string& want_err) {
  T record{};
  base::Error err = base::json::Unmarshal(input, record);
  if (!want_err.empty()) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), want_err);
    return;
  }
  ASSERT_FALSE(err) << err.message();
  base::Result<std::string> out = base::json::Marshal(record);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, want_out);
}

// Decoding and re-encoding as Go does, cases written by tools/golden/agentexec.
TEST(ProtocolTest, GoldenDecodeAndEncode) {
  auto rows = base::testsupport::ReadGoldenRows("internal/agentexec/testdata/protocol.golden");
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    std::string input = Unhex(row[1]);
    SCOPED_TRACE(row[0] + ": " + input);
    if (row[0] == "message") {
      Replay<AgentRequestMessage>(input, Unhex(row[2]), Unhex(row[3]));
    } else if (row[0] == "result") {
      Replay<Result>(input, Unhex(row[2]), Unhex(row[3]));
    } else {
      Replay<AgentResponseEnvelope>(input, Unhex(row[2]), Unhex(row[3]));
    }
  }
}

TEST(ProtocolTest, WireDetails) {
  Result r{.version = 1, .task_id = 7, .attempt = 1, .stage = "plan", .summary = "bad \xff byte"};
  r.captures["record"] = {base::json::RawMessage{R"({ "a" : [1, 2] })"}};
  base::Result<std::string> text = base::json::Marshal(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"version":1,"task_id":7,"attempt":1,"stage":"plan","status":"","summary":"bad \ufffd byte",)"
            R"("captures":{"record":[{"a":[1,2]}]}})");

  Request req;
  req.budget.wall_clock = std::chrono::minutes(10);
  text = base::json::Marshal(req.budget);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"wall_clock":600000000000})");

  AgentRequestMessage msg;
  ASSERT_FALSE(base::json::Unmarshal(R"({"request":{"budget":{"wall_clock":600000000000}}})", msg));
  EXPECT_EQ(msg.request.budget.wall_clock, std::chrono::minutes(10));
}

TEST(ProtocolTest, RequestValidation) {
  Request ok{.version = 1, .task_id = 7, .attempt = 1, .stage = " ", .model = "p/m"};
  struct Case {
    const char* name;
    Request req;
    const char* want;
  };
  auto with = [&](auto change) {
    Request r = ok;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"valid, blank stage accepted", ok, ""},
      {"version 2", with([](Request& r) { r.version = 2; }), "agent protocol version 2 is unsupported (want 1)"},
      {"task id before stage", with([](Request& r) { r.task_id = 0, r.stage = ""; }),
       "agent request task_id must be positive"},
      {"attempt", with([](Request& r) { r.attempt = -1; }), "agent request attempt must be positive"},
      {"stage", with([](Request& r) { r.stage = ""; }), "agent request stage is required"},
      {"model", with([](Request& r) { r.model = ""; }), "agent request model is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.req.Validate().message(), c.want);
  }
}

TEST(ProtocolTest, ResultValidation) {
  Request build{.version = 1, .task_id = 7, .attempt = 1, .stage = "build", .model = "p/m"};
  Result zero;
  EXPECT_EQ(zero.ValidateFor(build).message(), "agent result protocol version 0 is unsupported (want 1)");
  Result plan{.version = 1, .task_id = 7, .attempt = 1, .stage = "plan", .status = "passed"};
  EXPECT_EQ(plan.ValidateFor(build).message(), "agent result identity 7/1/plan does not match request 7/1/build");
  Result empty_status{.version = 1, .task_id = 7, .attempt = 1, .stage = "build"};
  EXPECT_EQ(empty_status.ValidateFor(build).message(), "agent result status is required");
  empty_status.status = "blocked";
  EXPECT_FALSE(empty_status.ValidateFor(build));
}

}  // namespace
}  // namespace ostrel::agentexec
