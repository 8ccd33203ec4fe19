// Result classification: the eleven rules in their order.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/testsupport/temp.h"
#include "vantry/agentloop/agentloop_internal.h"
#include "vantry/core/types.h"

namespace vantry::agentloop {
namespace {

using base::testsupport::TempDir;

core::GenerateResult Gen(int steps, std::int64_t tokens, std::string text = "", std::string stepText = "") {
  core::GenerateResult g;
  g.text = std::move(text);
  for (int i = 0; i < steps; ++i) g.steps.push_back({.step_number = i, .text = i == 0 ? stepText : ""});
  g.total_usage.total_tokens = tokens;
  return g;
}

TEST(Classify, RulesInOrder) {
  TempDir dir;
  const std::string marker = dir.path() + "/gate-ran";
  const GateConfig failing{.commands = {{"test", {"sh", "-c", "touch gate-ran; echo FAIL: TestX; exit 1"}}}};
  const GateConfig passing{.commands = {{"test", {"touch", "gate-ran"}}}};
  const base::Context bg = base::Context::Background();
  auto [canceled, cancel] = base::WithCancel(bg);
  cancel();
  auto [expired, cancel2] = base::WithDeadline(bg, base::Clock::now() - std::chrono::seconds(1));
  const base::Error vendor = base::Errorf("openai: {}", base::W{base::Error::New("status 500")});
  const base::Error abortCanceled = base::Errorf("{}: {}", base::W{core::ErrAborted}, base::Error(base::ErrCanceled));
  const base::Error cutByDeadline = base::Errorf("anthropic: {}", base::W{base::ErrDeadlineExceeded});
  const base::Error cutByCancel = base::Errorf("anthropic: {}", base::W{base::ErrCanceled});

  runState finished;
  finished.finishCalled = true;
  finished.finishStatus = "passed";
  finished.finishSummary = "Done.";
  finished.recordChange("a.go");
  finished.recordChange("b.go");
  runState finishedNoChanges = finished;
  finishedNoChanges.changes.clear();
  runState blocked = finished;
  blocked.finishStatus = "blocked";
  runState parked = finished;
  parked.gate.parked = true;
  parked.gate.lastFailure = "[test] go test\nFAIL";
  runState looped = finished;
  looped.loop.hardStop = true;
  looped.loop.message = "stop";
  runState oneChange;
  oneChange.recordChange("a.go");
  runState nothing;

  struct Case {
    const char* name;
    base::Context ctx;
    const runState* state;
    GateConfig gate;
    core::GenerateResult gen;
    base::Error err;
    std::int64_t maxTokens;
    const char* status;
    const char* reason;
    std::string detail;
    bool gateRuns;
  } cases[] = {
      {"vendor call cut by the deadline", bg, &finished, failing, {}, cutByDeadline, 0, "parked", "timed_out", "", false},
      {"run context expired", expired, &finished, failing, {}, vendor, 0, "parked", "timed_out", "", false},
      {"vendor call cut by cancellation", bg, &finished, failing, {}, cutByCancel, 0, "parked", "timed_out", "", false},
      {"abort between steps", canceled, &nothing, {}, {}, abortCanceled, 0, "parked", "provider_error",
       "core: generation aborted: context canceled", false},
      {"vendor error", bg, &finished, failing, {}, vendor, 0, "parked", "provider_error", "openai: status 500", false},
      {"gate parked", bg, &parked, failing, Gen(3, 10), {}, 0, "parked", "gate_parked", "[test] go test\nFAIL", false},
      {"loop break", bg, &looped, failing, Gen(3, 10), {}, 0, "parked", "loop_break", "stop", false},
      {"blocked", bg, &blocked, failing, Gen(3, 10), {}, 0, "parked", "model_blocked", "", false},
      {"final gate fails", bg, &finished, failing, Gen(3, 10), {}, 0, "parked", "gate_failed_final",
       "[test] sh -c touch gate-ran; echo FAIL: TestX; exit 1\nFAIL: TestX", true},
      {"final gate passes", bg, &finished, passing, Gen(3, 10), {}, 0, "passed", "finished", "", true},
      {"success claim without changes", bg, &finishedNoChanges, failing, Gen(3, 10), {}, 0, "passed", "finished", "",
       false},
      {"success claim without gate", bg, &finished, {}, Gen(3, 10), {}, 0, "passed", "finished", "", false},
      {"idle beats the step budget", bg, &nothing, {}, Gen(40, 9, "", "looked around"), {}, 0, "idle", "idle",
       "looked around", false},
      {"step budget", bg, &oneChange, failing, Gen(40, 51234, "last"), {}, 0, "parked", "budget_exhausted",
       "stopped after 40/40 steps, 51234 tokens", false},
      {"token budget", bg, &oneChange, {}, Gen(5, 1000), {}, 1000, "parked", "budget_exhausted",
       "stopped after 5/40 steps, 1000 tokens", false},
      {"ended without finish", bg, &oneChange, {}, Gen(12, 999, "", "I think it works"), {}, 1000, "parked",
       "ended_without_finish", "I think it works", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(marker.c_str());
    Config cfg{.work_dir = dir.path(), .gate = c.gate, .budget = {.max_tokens = c.maxTokens}};
    Result r = classify(c.ctx, cfg, *c.state, c.gen, c.err, 40);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.stop_reason, c.reason);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.changes, c.state->changes);
    EXPECT_EQ(r.iterations, static_cast<std::int64_t>(c.gen.steps.size()));
    EXPECT_EQ(r.tokens_used, c.gen.total_usage.total_tokens);
    EXPECT_EQ(r.summary, c.state->finishSummary);
    EXPECT_EQ(::access(marker.c_str(), F_OK) == 0, c.gateRuns);
  }
}

TEST(Classify, FinalGateInterruptedByTheWallClockIsNotAPass) {
  TempDir dir;
  runState s;
  s.finishCalled = true;
  s.finishStatus = "passed";
  s.finishSummary = "Reproduced.";
  s.recordChange("repro_test.go");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  Config cfg{.work_dir = dir.path(), .gate = {.commands = {{"repro", {"sleep", "30"}, true}}}};
  Result r = classify(ctx, cfg, s, Gen(4, 100), {}, 40);
  EXPECT_EQ(r.status, "parked");
  EXPECT_EQ(r.stop_reason, "gate_failed_final");
  EXPECT_EQ(r.detail, "");
}

}  // namespace
}  // namespace vantry::agentloop
