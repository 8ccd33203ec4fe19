#include "cmd/ostrel-agent/agent_stage.h"

#include <utility>

#include "base/json.h"

namespace ostrel::worker {
namespace {

bool IsBatch(const agentexec::AgentRequestMessage& msg) {
  return !msg.workflow.empty() && !msg.stages.empty();
}

class AgentStageRequest : public StageRequest {
 public:
  // The request keeps a copy of its handler's runner factory, so that it may
  // outlive the handler.
  AgentStageRequest(agentexec::AgentRequestMessage msg, agentexec::RunnerFactory factory)
      : msg_(std::move(msg)), factory_(std::move(factory)) {
    info_ = StageInfo{.task_id = msg_.task_id,
                      .attempt = msg_.attempt,
                      .stage = msg_.stage,
                      .workflow = msg_.workflow,
                      .budget = StageBudget(msg_)};
  }

  const StageInfo& Info() const override { return info_; }

  base::Result<StageReply> Handle(const base::Context& ctx, const base::Logger& log) override {
    base::Result<agentexec::AgentResponseEnvelope> env = agentexec::HandleMessage(ctx, msg_, log, factory_);
    if (!env.ok()) return env.error();
    base::Result<std::string> text = base::json::Marshal(*env);
    if (!text.ok()) return base::Errorf("encode response: {}", base::W{text.error()});
    return StageReply{.status = env->result.status, .envelope = std::move(*text)};
  }

 private:
  agentexec::AgentRequestMessage msg_;
  agentexec::RunnerFactory factory_;
  StageInfo info_;
};

class AgentStageHandler : public StageHandler {
 public:
  explicit AgentStageHandler(agentexec::RunnerFactory factory) : factory_(std::move(factory)) {}

  base::Result<std::unique_ptr<StageRequest>> Decode(std::string_view body) override {
    agentexec::AgentRequestMessage msg;
    if (base::Error err = base::json::Unmarshal(std::string(body), msg)) return err;
    return std::unique_ptr<StageRequest>(std::make_unique<AgentStageRequest>(std::move(msg), factory_));
  }

 private:
  agentexec::RunnerFactory factory_;
};

}  // namespace

base::Clock::duration StageBudget(const agentexec::AgentRequestMessage& msg) {
  std::vector<const agentexec::Request*> runs;
  if (IsBatch(msg)) {
    for (const agentexec::Request& r : msg.stages) runs.push_back(&r);
  } else {
    runs.push_back(&msg.request);
  }
  bool any = false;
  base::Clock::duration total{};
  for (const agentexec::Request* r : runs) {
    base::Clock::duration wall = std::chrono::duration_cast<base::Clock::duration>(r->budget.wall_clock);
    if (wall > base::Clock::duration::zero()) {
      any = true;
    } else {
      wall = kDefaultStageBudget;
    }
    // Saturate rather than overflow on absurd wall clocks.
    if (wall > base::Clock::duration::max() - total) return base::Clock::duration::max();
    total += wall;
  }
  return any ? total : base::Clock::duration::zero();
}

std::unique_ptr<StageHandler> NewAgentStageHandler(agentexec::RunnerFactory factory) {
  return std::make_unique<AgentStageHandler>(std::move(factory));
}

}  // namespace ostrel::worker
