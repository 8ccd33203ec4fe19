#include <fmt/format.h>

#include <memory>
#include <utility>

#include "vantry/agentloop/agentloop_internal.h"
#include "vantry/core/generate.h"
#include "vantry/core/stop.h"
#include "vantry/runtime/runtime.h"

#include "base/numeric.h"

namespace vantry::agentloop {

namespace {

constexpr std::int64_t kDefaultMaxSteps = 40;

struct Resolved {
  chat::Provider* provider = nullptr;
  std::shared_ptr<chat::Provider> owned{};  // keeps a runtime's provider alive for the run
  std::string model{};
};

base::Result<Resolved> resolveProvider(const base::Context& ctx, const Config& cfg) {
  if (cfg.provider) return Resolved{cfg.provider, nullptr, cfg.model};
  if (cfg.runtime && !cfg.model_ref.empty()) {
    auto r = cfg.runtime->ChatProvider(ctx, cfg.model_ref);
    if (!r.ok()) return r.error();
    chat::Provider* p = r->provider.get();
    return Resolved{p, std::move(r->provider), std::move(r->model_id)};
  }
  return base::Error::New("agentloop: either Provider+Model or Runtime+ModelRef must be set");
}

base::Logger discardLogger() {
  return base::Logger::JSON({.level = base::Level::kError, .sink = [](std::string_view) {}});
}

bool isContextError(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrCanceled);
}

}  // namespace

void ToJSON(base::json::Writer& w, const Result& r) {
  w.BeginObject();
  w.Member("status", r.status);
  w.Member("stop_reason", r.stop_reason);
  w.MemberOmitEmpty("changes", r.changes);
  w.Member("iterations", r.iterations);
  w.Member("tokens_used", r.tokens_used);
  w.MemberOmitEmpty("summary", r.summary);
  w.MemberOmitEmpty("detail", r.detail);
  w.EndObject();
}

core::StopCondition TokenBudgetIs(std::int64_t max_tokens) {
  return [max_tokens](const std::vector<core::StepResult>& steps) {
    if (max_tokens <= 0) return false;
    std::int64_t total = 0;
    for (const core::StepResult& s : steps) total = base::SaturatingAdd(total, s.usage.total_tokens);
    return total >= max_tokens;
  };
}

Outcome Run(const base::Context& ctx, const Config& cfg) {
  base::Logger log = cfg.logger ? *cfg.logger : discardLogger();

  auto resolved = resolveProvider(ctx, cfg);
  if (!resolved.ok()) return {{}, resolved.error()};

  base::Context runCtx = ctx;
  base::CancelFunc cancel;
  if (cfg.budget.wall_clock.count() > 0) {
    std::tie(runCtx, cancel) = base::WithTimeout(ctx, cfg.budget.wall_clock);
  }
  struct CancelOnExit {
    base::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{cancel};

  runState state;
  auto tools = buildToolSet(cfg, state, log);
  if (!tools.ok()) return {{}, tools.error()};
  lendWireForms(*tools);
  auto messages = buildMessages(runCtx, cfg);
  if (!messages.ok()) return {{}, messages.error()};

  std::int64_t maxSteps = cfg.budget.max_steps > 0 ? cfg.budget.max_steps : kDefaultMaxSteps;
  core::GenerateOptions opts;
  opts.model = resolved->model;
  opts.system = messages->system;
  opts.messages = {chat::Message{.role = chat::RoleUser, .content = messages->user}};
  opts.tools = std::move(*tools);
  opts.max_steps = maxSteps;
  opts.stop_when = core::AnyCondition(core::StepCountIs(maxSteps), TokenBudgetIs(cfg.budget.max_tokens),
                                      [&state](const std::vector<core::StepResult>&) { return state.stopRequested(); });

  auto gen = core::GenerateText(runCtx, resolved->provider, opts);
  keepWireForms(opts.tools);
  base::Error genErr = gen.ok() ? base::Error() : gen.error();
  core::GenerateResult empty;
  Result result = classify(runCtx, cfg, state, gen.ok() ? *gen : empty, genErr, maxSteps);

  log.Info("agentloop run finished", {{"status", result.status},
                                      {"stop_reason", result.stop_reason},
                                      {"iterations", result.iterations},
                                      {"tokens", result.tokens_used},
                                      {"changes", result.changes.size()}});
  if (genErr && !isContextError(genErr)) return {std::move(result), genErr};
  return {std::move(result), {}};
}

}  // namespace vantry::agentloop
