#include <fmt/format.h>

#include "vantry/agentloop/agentloop_internal.h"

namespace vantry::agentloop {

namespace {

// The final text of the generation, else the latest non-empty step text.
std::string lastText(const core::GenerateResult& gen) {
  if (!gen.text.empty()) return gen.text;
  for (auto it = gen.steps.rbegin(); it != gen.steps.rend(); ++it) {
    if (!it->text.empty()) return it->text;
  }
  return {};
}

}  // namespace

Result classify(const base::Context& ctx, const Config& cfg, const runState& state,
                const core::GenerateResult& gen, const base::Error& genErr, std::int64_t maxSteps) {
  Result r;
  r.changes = state.changes;
  r.iterations = static_cast<std::int64_t>(gen.steps.size());
  r.tokens_used = gen.total_usage.total_tokens;
  if (state.finishCalled) r.summary = state.finishSummary;

  auto set = [&r](const char* status, const char* reason, std::string detail = {}) {
    r.status = status;
    r.stop_reason = reason;
    r.detail = std::move(detail);
    return r;
  };

  if (genErr) {
    if (base::Is(genErr, base::ErrDeadlineExceeded) || base::Is(ctx.Err(), base::ErrDeadlineExceeded)) {
      return set(StatusParked, "timed_out");
    }
    if (base::Is(genErr, base::ErrCanceled)) return set(StatusParked, "timed_out");
    return set(StatusParked, "provider_error", genErr.message());
  }
  if (state.gate.parked) return set(StatusParked, "gate_parked", state.gate.lastFailure);
  if (state.loop.hardStop) return set(StatusParked, "loop_break", state.loop.message);
  if (state.finishCalled) {
    if (state.finishStatus == "blocked") return set(StatusParked, "model_blocked");
    if (!state.changes.empty() && !cfg.gate.commands.empty()) {
      GateOutcome g = runGate(ctx, cfg.gate.commands, cfg.work_dir);
      if (g.error) return set(StatusParked, "gate_failed_final", g.failure);
    }
    return set(StatusPassed, "finished");
  }
  if (state.changes.empty()) return set(StatusIdle, "idle", lastText(gen));
  if (r.iterations >= maxSteps || (cfg.budget.max_tokens > 0 && r.tokens_used >= cfg.budget.max_tokens)) {
    return set(StatusParked, "budget_exhausted",
               fmt::format("stopped after {}/{} steps, {} tokens", r.iterations, maxSteps, r.tokens_used));
  }
  return set(StatusParked, "ended_without_finish", lastText(gen));
}

}  // namespace vantry::agentloop
