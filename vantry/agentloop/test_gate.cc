/*
 * Runs the quality gate and ties it to the tools an agent uses. gatedToolSet wraps the tools: a
 * successful write or edit triggers runGate, which runs its commands through runCommand, and the
 * result is stored in a gateState shared by all the wrappers. While that state is dirty, grep and
 * find are refused, so the agent is steered back to fixing the gate. truncateOutput shortens
 * command output before it is put into a reply.
 */
#include <fmt/format.h>

#include <utility>

#include "base/process.h"
#include "base/text.h"
#include "vantry/agentloop/agentloop_internal.h"

namespace vantry::agentloop {

namespace {

// Bytes of a command's output kept from each end. Only the first and last
// 2048 bytes of the trimmed output reach the model, so this bounds memory
// without changing the text unless one end holds a megabyte of white space.
constexpr std::size_t kKeepEachEnd = 1u << 20;

constexpr std::string_view kTruncatedMarker = "\n...[truncated]...\n";

}  // namespace

std::shared_ptr<core::Tool> wrapTool(const std::shared_ptr<core::Tool>& tool, Middleware mw) {
  // A null tool, or one without an operation, has nothing to wrap and is returned as it is.
  if (!tool || !tool->execute) return tool;
  // Every member but the operation, which is replaced: copying it would copy
  // everything the inner operation holds (the layers below, their tools).
  return std::make_shared<core::Tool>(core::Tool{
      .name = tool->name,
      .description = tool->description,
      .parameters = tool->parameters,
      .execute = [inner = tool, mw = std::move(mw)](const base::Context& ctx,
                                                   const std::string& args) { return mw(ctx, args, *inner); },
      .wire_cache = tool->wire_cache,
  });
}

std::string truncateOutput(std::string_view output) {
  std::string_view s = base::TrimSpace(output);
  // The limit applies to the trimmed text and leaves out the 19-byte marker: 10000 bytes become
  // 2048 + 19 + 2048 = 4115.
  if (s.size() <= gateOutputLimit) return std::string(s);
  std::size_t half = gateOutputLimit / 2;
  return fmt::format("{}{}{}", s.substr(0, half), kTruncatedMarker, s.substr(s.size() - half));
}

CommandRun runCommand(const base::Context& ctx, const std::vector<std::string>& argv, const std::string& dir) {
  base::RunOptions opts;
  opts.argv = argv;
  opts.dir = dir;
  opts.merge_output = true;
  opts.stdout_opts.cap = kKeepEachEnd;
  std::string tail;
  opts.on_output = [&tail](int, std::string_view chunk) {
    tail.append(chunk);
    // Trimming only at twice the size keeps the tail between one and two megabytes once it has
    // been cut, and avoids moving the buffer on every chunk.
    if (tail.size() > 2 * kKeepEachEnd) tail.erase(0, tail.size() - kKeepEachEnd);
  };
  base::RunResult r = base::Run(ctx, opts);
  CommandRun out{.error = r.err};
  out.output = std::move(r.out.data);
  if (r.out.truncated) {
    // The head holds [0, cap); the tail the last tail.size() bytes.
    std::uint64_t tail_start = r.out.total - tail.size();
    // Head and tail can overlap, and the shared bytes must not appear twice. For 1.5 MiB of output
    // the tail holds all of it and starts at 0, so the first 1 MiB is skipped and the rest
    // appended. For 5 MiB the tail starts beyond the head and is appended whole.
    std::size_t skip = tail_start < out.output.size() ? out.output.size() - tail_start : 0;
    out.output.append(tail, skip);
  }
  return out;
}

// Runs the commands in order and stops at the first that does not meet its expectation; no
// commands, or only empty ones, pass. An ended context gives the context's error with an empty
// failure text.
GateOutcome runGate(const base::Context& ctx, const std::vector<GateCommand>& commands, const std::string& dir) {
  for (const GateCommand& cmd : commands) {
    if (cmd.argv.empty()) continue;
    CommandRun run = runCommand(ctx, cmd.argv, dir);
    if (cmd.expect_failure) {
      if (!run.error) {
        return {fmt::format("[{}] expected this command to FAIL (e.g. reproducing tests for an unfixed bug), but "
                            "it passed:\n{}",
                            cmd.name, truncateOutput(run.output)),
                base::Errorf("gate {}: expected failure but command passed", cmd.name)};
      }
      // A command killed because the run ended proves nothing about the
      // failure it was meant to reproduce.
      if (base::Error err = ctx.Err(); err) return {"", err};
      continue;
    }
    if (!run.error) continue;
    // A command cut short by the end of the run says nothing about the code, so the context's
    // error is reported in place of the command's.
    if (base::Error err = ctx.Err(); err) return {"", err};
    return {fmt::format("[{}] {}\n{}", cmd.name, fmt::join(cmd.argv, " "), truncateOutput(run.output)),
            base::Errorf("gate {}: {}", cmd.name, base::W{run.error})};
  }
  return {};
}

core::ToolSet gatedToolSet(const core::ToolSet& tools, gateState& state, const GateConfig& gate,
                           const std::string& dir, const base::Logger& log) {
  if (gate.commands.empty()) return tools;
  // The wrappers hold state by reference, so it must outlive the returned tools; the commands,
  // directory and logger are copied.
  Middleware mutating = [&state, commands = gate.commands, limit = gate.maxFailures(), dir, log](
                            const base::Context& ctx, const std::string& args,
                            const core::Tool& inner) -> base::Result<std::string> {
    base::Result<std::string> reply = inner.execute(ctx, args);
    // A failed write or edit skips the gate and leaves the state untouched.
    if (!reply.ok()) return reply;
    GateOutcome g = runGate(ctx, commands, dir);
    if (!g.error) {
      state.dirty = false;
      state.consecutiveFails = 0;
      return *reply + "\n\n[gate] all gate commands passed";
    }
    // The reply is still a success, since the edit itself went through; the gate's failure is
    // added to its text.
    state.dirty = true;
    state.consecutiveFails++;
    state.lastFailure = g.failure;
    log.Warn("gate cycle failed", {{"consecutive", state.consecutiveFails}, {"max", limit}});
    // With a limit of 3, failing cycles 1 and 2 ask for a fix and the third parks the run. One
    // passing cycle sets the count back to 0.
    if (state.consecutiveFails < limit) {
      return fmt::format("{}\n\n[gate] FAILED (cycle {} of {} before the run parks) — fix this before anything else:\n{}",
                         *reply, state.consecutiveFails, limit, g.failure);
    }
    state.parked = true;
    return fmt::format("{}\n\n[gate] FAILED ({} consecutive failing cycles — parking the run):\n{}", *reply,
                       state.consecutiveFails, g.failure);
  };
  Middleware blockedWhileDirty = [&state](const base::Context& ctx, const std::string& args,
                                          const core::Tool& inner) -> base::Result<std::string> {
    // Also returned as a normal reply, so the model reads the last failure and not a tool error.
    if (state.dirty) {
      return "blocked: the quality gate is currently failing. Fix the gate before exploring further. Last failure:\n" +
             state.lastFailure;
    }
    return inner.execute(ctx, args);
  };
  core::ToolSet out;
  for (const auto& [name, tool] : tools) {
    if (name == "write" || name == "edit") {
      out[name] = wrapTool(tool, mutating);
    } else if (name == "grep" || name == "find") {
      out[name] = wrapTool(tool, blockedWhileDirty);
    } else {
      // Other tools stay usable while the gate fails, and they do not trigger it.
      out[name] = tool;
    }
  }
  return out;
}

}  // namespace vantry::agentloop
