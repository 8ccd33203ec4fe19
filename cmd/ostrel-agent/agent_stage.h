// The worker's agent-stage handling: stage-request bodies decoded into
// agentexec messages, run in process, answered with their response envelope.
#pragma once

#include <memory>

#include "cmd/ostrel-agent/worker.h"
#include "internal/agentexec/handler.h"

namespace ostrel::worker {

// The time the main loop keeps a request from redelivery: the sum of its
// stages' wall clocks, a stage without one counting kDefaultStageBudget; zero
// when no stage has a wall clock (the loop then uses kDefaultStageBudget).
base::Clock::duration StageBudget(const agentexec::AgentRequestMessage& msg);

// A StageHandler over agentexec::HandleMessage with the given runner factory.
// Decode follows Go's JSON rules; an error of the agent run travels in the
// envelope, and only a message that yields no envelope fails the handling.
std::unique_ptr<StageHandler> NewAgentStageHandler(
    agentexec::RunnerFactory factory = agentexec::DefaultRunnerFactory);

}  // namespace ostrel::worker
