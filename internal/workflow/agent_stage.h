// Agent stages: a workflow stage that runs one language-model agent over the
// task's working directory through the task context's Runner, books what the
// agent reports (notes, tokens, iterations) in the task record, and hands a
// passed result to the stage's hooks. The built-in workflows build their
// planning and building stages from an AgentStage description.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/agentexec/protocol.h"
#include "internal/config/config.h"
#include "internal/workflow/workflow.h"

namespace ostrel::workflow {

// A hook over a passed agent result; its error fails the stage.
using ResultHook = std::function<base::Error(TaskContext& tc, const agentexec::Result& result)>;

// The declarative description of one agent stage. Every function member may
// be left empty except `mission`. The functions run on the workflow's thread
// when the stage runs, so they see what earlier stages stored.
struct AgentStage {
  // The stage name; also the request's stage and the guardrail key "agent:"
  // followed by it.
  std::string name{};
  // Looked up in the configuration's models; "builder" is the fallback.
  std::string role{};
  // Only read tools and no path protection.
  bool read_only = false;
  // The agent's mission; required.
  std::function<std::string(const TaskContext& tc)> mission{};
  // The gate commands the agent must satisfy; empty: no gate.
  std::function<agentexec::Gate(const TaskContext& tc)> gate{};
  std::string extra_rules{};
  // The stage's step budget; 0 or less: the configured budgets' max_steps.
  std::int64_t max_steps = 0;
  // Globs of paths the agent may not change (beside the repository's
  // protected suffixes).
  std::function<std::vector<std::string>(const TaskContext& tc)> protect_globs{};
  // Tools through which the agent hands back structured values.
  std::function<std::vector<agentexec::CaptureTool>(const TaskContext& tc)> capture_tools{};
  // Called with a passed result after `review_result`; its error is the
  // stage's error, unchanged.
  ResultHook on_result{};
  // Called with a passed result first; its error fails the stage as
  // "review: %w".
  ResultHook review_result{};

  // The workflow stage named `name` over a copy of this description taken
  // now (later changes to it do not reach the stage). Its run needs
  // tc.agent and a model for the role (or for "builder") in tc.cfg.models;
  // it fails with the agent run's error, a result that does not answer the
  // request, a failed store update of the agent's notes, a result whose
  // status is not "passed", or a hook's error. See agent_stage.cc for the
  // texts.
  workflow::Stage Stage() const;
};

// The repository's gate as an agent gate: one command per gate entry with at
// least one word, in order (name the program, argv the whole entry), and
// max_consecutive_failures the budgets' gate_max_failures.
agentexec::Gate GateFromRepo(const config::Repo& repo, const config::Budgets& budgets);

}  // namespace ostrel::workflow
