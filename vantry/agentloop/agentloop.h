// The agent loop: one autonomous agent run over a working directory. It
// resolves a chat provider, offers the workspace tools behind their wrappers
// (change tracking, the quality gate, path protection, the loop breaker),
// renders the system prompt and the first user message, drives the
// multi-step generation under step, token and time budgets, and classifies
// how the run ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "vantry/chat/types.h"
#include "vantry/core/types.h"

namespace vantry::runtime {
class Runtime;
}

namespace vantry::agentloop {

// Notes carried between runs on one project. Called on the run's thread only.
class NotesStore {
 public:
  virtual ~NotesStore() = default;
  // The notes shown at the start of a run.
  virtual base::Result<std::string> Load(const base::Context& ctx) = 0;
  // Stores one new note.
  virtual base::Error Append(const base::Context& ctx, const std::string& entry) = 0;
};

// A gate or preflight command, run without a shell.
struct GateCommand {
  std::string name{};
  std::vector<std::string> argv{};  // an empty list is skipped
  bool expect_failure = false;      // the gate passes only if the command fails
};

struct GateConfig {
  std::vector<GateCommand> commands{};
  std::int64_t max_consecutive_failures = 0;

  // Failing cycles in a row before the run parks: the setting, or 5.
  std::int64_t maxFailures() const { return max_consecutive_failures > 0 ? max_consecutive_failures : 5; }
};

struct Budget {
  std::int64_t max_steps = 0;             // 0 or less: 40
  std::int64_t max_tokens = 0;            // 0 or less: no token budget
  std::chrono::nanoseconds wall_clock{0};  // 0 or less: no time limit
};

using Status = std::string;
inline constexpr char StatusPassed[] = "passed";
inline constexpr char StatusParked[] = "parked";
inline constexpr char StatusIdle[] = "idle";

// One run's settings. Borrowed members (runtime, provider, notes) must outlive
// the call to Run.
struct Config {
  runtime::Runtime* runtime = nullptr;  // resolves model_ref when no provider is given
  std::string model_ref{};
  chat::Provider* provider = nullptr;   // used directly when set
  std::string model{};                  // model id sent with provider
  std::string work_dir{};
  std::string system_tmpl{};            // empty: the built-in template
  std::string mission{};
  std::string extra_rules{};
  std::vector<std::string> preload_files{};  // relative to work_dir
  NotesStore* notes = nullptr;               // enables the write_note tool
  GateConfig gate{};
  std::vector<GateCommand> preflight{};
  Budget budget{};
  bool read_only = false;  // keep only read, grep and find
  // True for paths that write and edit must not touch; unset: none protected.
  std::function<bool(const std::string& path)> protect_paths{};
  core::ToolSet extra{};  // further tools, unwrapped; a built-in's name replaces it
  std::optional<base::Logger> logger{};  // none: discard
};

// How one run ended. Status is empty when the run failed before the first
// model call.
struct Result {
  Status status{};
  std::string stop_reason{};
  std::vector<std::string> changes{};
  std::int64_t iterations = 0;
  std::int64_t tokens_used = 0;
  std::string summary{};
  std::string detail{};
};

void ToJSON(base::json::Writer& w, const Result& r);

// A run's Result together with the error Run returns beside it.
struct Outcome {
  Result result{};
  base::Error error{};
};

// Runs one agent on the caller's thread. Failures before the first model call
// (provider resolution, tools, template, notes) give an empty Result and the
// error. Afterwards the end is classified into the Result; the generation's
// error is returned with it unless it is (or wraps) a context's cancellation
// or deadline error. Thread-safe for distinct configs.
Outcome Run(const base::Context& ctx, const Config& cfg);

// A stop condition that holds once the summed total tokens of all steps reach
// max_tokens; never with max_tokens 0 or less.
core::StopCondition TokenBudgetIs(std::int64_t max_tokens);

}  // namespace vantry::agentloop
