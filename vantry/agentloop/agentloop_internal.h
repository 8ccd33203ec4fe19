// The agent loop's pieces, for its own files and tests: the per-run state,
// the gate, the loop breaker, prompt assembly and result classification.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "vantry/agentloop/agentloop.h"
#include "vantry/core/types.h"

namespace vantry::agentloop {

// A tool's wrapper: runs in place of the tool's execute operation and may
// call `inner`'s.
using Middleware =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& args, const core::Tool& inner)>;

// A copy of the tool (name, description, schema) whose execute operation is
// `mw` around the original. A missing tool, or one without an execute
// operation, is returned as it is.
std::shared_ptr<core::Tool> wrapTool(const std::shared_ptr<core::Tool>& tool, Middleware mw);

// ---------------------------------------------------------------------------
// Gate

inline constexpr std::size_t gateOutputLimit = 4096;

struct gateState {
  bool dirty = false;                  // the last gate cycle failed
  std::int64_t consecutiveFails = 0;   // failing cycles since the last passing one
  bool parked = false;                 // the failure limit was reached
  std::string lastFailure{};
};

// Trimmed output; over gateOutputLimit bytes its first and last 2048 bytes
// around a marker.
std::string truncateOutput(std::string_view output);

struct GateOutcome {
  std::string failure{};  // what the model sees; empty when the context ended
  base::Error error{};    // success when every command passed
};

// Runs the commands in order in dir, stopping at the first failure. When the
// context has ended during a command, the gate stops with the context's error
// whatever the command's expectation.
GateOutcome runGate(const base::Context& ctx, const std::vector<GateCommand>& commands, const std::string& dir);

// write and edit run the gate after each call; grep and find are refused
// while it fails. Unchanged without commands. `state` must outlive the set.
core::ToolSet gatedToolSet(const core::ToolSet& tools, gateState& state, const GateConfig& gate,
                           const std::string& dir, const base::Logger& log);

// Output of one command run for the gate or the preflight.
struct CommandRun {
  std::string output{};  // stdout and stderr merged, bounded
  base::Error error{};   // why the command failed; success on exit status 0
};
CommandRun runCommand(const base::Context& ctx, const std::vector<std::string>& argv, const std::string& dir);

// ---------------------------------------------------------------------------
// Loop breaker

inline constexpr std::int64_t loopSoftThreshold = 3;
inline constexpr std::int64_t loopHardBlockLimit = 3;

// The call key (name, NUL, canonical arguments without repeat_justification)
// and the trimmed justification.
std::pair<std::string, std::string> parseToolCallKey(std::string_view name, const std::string& args);

struct loopState {
  std::string lastKey{};
  std::int64_t streak = 0;
  std::int64_t blockedN = 0;
  bool hardStop = false;
  std::string message{};

  struct Verdict {
    std::string message{};
    bool refused = false;
  };
  Verdict check(std::string_view name, const std::string& args);
};

// Every tool checked before each call; a refused call replies with the
// message. `state` must outlive the set.
core::ToolSet loopBrokenToolSet(const core::ToolSet& tools, loopState& state);

// ---------------------------------------------------------------------------
// Run state and tool set

struct runState {
  gateState gate{};
  loopState loop{};
  std::vector<std::string> changes{};
  std::set<std::string> changeSet{};
  bool finishCalled = false;
  std::string finishStatus{};
  std::string finishSummary{};

  void recordChange(const std::string& path);
  bool stopRequested() const { return gate.parked || loop.hardStop || finishCalled; }
};

// The "path" member of a call's JSON arguments when it is a text; else empty.
std::string pathFromArgs(const std::string& args);

// The workspace tools with their wrappers, the extra tools, finish and
// write_note. `state` must outlive the set.
base::Result<core::ToolSet> buildToolSet(const Config& cfg, runState& state, const base::Logger& log);

// The encoded forms vendor adapters made of earlier runs' tools, kept per
// tool name with the definition they came from (a bounded number of names):
// lent to the tools of a new run whose definition is the same, and kept from
// them once the run's generation is over.
void lendWireForms(const core::ToolSet& tools);
void keepWireForms(const core::ToolSet& tools);

// ---------------------------------------------------------------------------
// Prompts

// The built-in system template.
extern const std::string_view kSystemTemplate;

struct Messages {
  std::string system{};
  std::string user{};
};
base::Result<Messages> buildMessages(const base::Context& ctx, const Config& cfg);

// The transcript of the preflight commands; never fails.
std::string runPreflight(const base::Context& ctx, const std::vector<GateCommand>& commands, const std::string& dir);

// ---------------------------------------------------------------------------
// Classification

Result classify(const base::Context& ctx, const Config& cfg, const runState& state,
                const core::GenerateResult& gen, const base::Error& genErr, std::int64_t maxSteps);

}  // namespace vantry::agentloop
