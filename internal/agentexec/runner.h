// The in-process runner: runs one agent stage of the protocol inside the
// worker through the agent loop, with the request's capture tools, the
// run_go_script tool and the program's central tools, and turns the loop's
// outcome into a protocol Result with the run's new notes and captures.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/agentexec/protocol.h"
#include "internal/tools/registry.h"
#include "vantry/agentloop/agentloop.h"
#include "vantry/core/types.h"
#include "vantry/runtime/runtime.h"

namespace ostrel::agentexec {

// The agent loop as the runner calls it.
using loopFunc = std::function<vantry::agentloop::Outcome(const base::Context&, const vantry::agentloop::Config&)>;

// Holds no per-run state: notes, captures and tool sets are made in each Run.
// One Run at a time; Run executes on the caller's thread.
class InProcessRunner : public Runner {
 public:
  InProcessRunner(std::shared_ptr<vantry::runtime::Runtime> runtime, std::optional<base::Logger> log, loopFunc run,
                  tools::Registry* tools)
      : runtime_(std::move(runtime)), log_(std::move(log)), run_(std::move(run)), tools_(tools) {}

  // Validates the request, runs the loop in work_dir and builds the Result.
  // Before the loop (zero Result): the validation error, "agent runtime is not
  // configured", "agent loop is not configured", "build central tool set: %w".
  // A loop that gave no status yields status "blocked". The error is the
  // context's cause once the call's context has ended, else the loop's error.
  // An empty work_dir means the current directory, made absolute.
  RunOutcome Run(const base::Context& ctx, const std::string& work_dir, const Request& req) override;

 private:
  base::Logger logger(const Request& req) const;

  std::shared_ptr<vantry::runtime::Runtime> runtime_;
  std::optional<base::Logger> log_;
  loopFunc run_;
  tools::Registry* tools_;  // borrowed; must outlive the runner
};

// A runner over the agent loop. `runtime` may be null (every run then fails
// with "agent runtime is not configured"); `registry`, when given, is
// borrowed and must outlive the runner.
std::unique_ptr<InProcessRunner> NewInProcessRunner(std::shared_ptr<vantry::runtime::Runtime> runtime,
                                                    std::optional<base::Logger> log,
                                                    tools::Registry* registry = nullptr);

// The registry's available entries as generation-loop tools (empty without a
// registry). Errors: "tool %s availability: %w", "tool %s schema: %w", where a
// fault (exception) inside a check or schema override reads "panic: %v".
base::Result<vantry::core::ToolSet> BuildToolSet(tools::Registry* registry);

}  // namespace ostrel::agentexec
