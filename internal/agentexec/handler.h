// Stage request handling: answers one decoded AgentRequestMessage with its
// AgentResponseEnvelope, running the single stage or the batch of stages with
// a runner made for the message's providers.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/agentexec/protocol.h"
#include "vantry/runtime/runtime.h"

namespace ostrel::agentexec {

// The model runtime for a provider map; null for an empty map. Registers the
// built-in provider classes (idempotent). A provider's API key is read from
// the environment variable it names, at resolution time; the runner withholds
// that variable from the children of its own runs only.
std::unique_ptr<vantry::runtime::Runtime> NewRuntime(const std::map<std::string, Provider>& providers);

// The API-key variable names `providers` give (trimmed, each once): a run over
// them that starts children outside the runner (a task run's repository
// commands) runs under base::WithWithheldEnv(ctx, KeyEnvNames(providers)).
std::vector<std::string> KeyEnvNames(const std::map<std::string, Provider>& providers);

// An in-process runner over the runtime of `providers` and the agent loop,
// without a tool registry. Always gives a runner. The runtime, with the
// adapters it builds, is kept between messages naming the same providers; the
// credential checks and the reading of the keys still run for every message.
std::unique_ptr<Runner> DefaultRunnerFactory(const std::map<std::string, Provider>& providers,
                                             const base::Logger& log);

// Runs the message on the caller's thread: a batch when both workflow and
// stages are given, else the single request, all in msg.workspace. Run errors
// travel in the envelope's error, as does a workspace that is not an existing
// directory or holds a NUL byte ("invalid workspace %q: ..."; no stage runs).
// The only failure is a factory that gives no runner: "no providers
// configured in request".
base::Result<AgentResponseEnvelope> HandleMessage(const base::Context& ctx, const AgentRequestMessage& msg,
                                                  const base::Logger& log, const RunnerFactory& factory);

}  // namespace ostrel::agentexec
