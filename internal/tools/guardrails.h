// Tool-call guardrails: an engine that watches reported calls (a tool name and
// success or failure) and answers each with allow, warn or hard stop. Three
// rules warn: one tool failing repeatedly with the same error text, one tool
// failing several times in a row, and many calls without a progress mark.
// Once one rule has warned often enough the engine stops until Reset.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::tools {

// Thresholds; 0 (or, inside the engine, a negative value) turns a rule off.
struct ToolCallGuardrailConfig {
  std::int64_t exact_failure_warn_after = 0;
  std::int64_t same_tool_failure_warn_after = 0;
  std::int64_t no_progress_warn_after = 0;
  std::int64_t hard_stop_after_warn_repeat = 0;

  // The first negative field, in declaration order:
  // "<Field> must be >= 0, got <value>".
  base::Error Validate() const;
};

enum class GuardrailDecision { DecisionAllow = 0, DecisionWarn = 1, DecisionHardStop = 2 };
inline constexpr GuardrailDecision DecisionAllow = GuardrailDecision::DecisionAllow;
inline constexpr GuardrailDecision DecisionWarn = GuardrailDecision::DecisionWarn;
inline constexpr GuardrailDecision DecisionHardStop = GuardrailDecision::DecisionHardStop;

// "allow", "warn", "hard-stop", or "unknown".
std::string String(GuardrailDecision d);

// Every operation holds the engine's lock for its whole run: one engine may be
// shared between threads.
class GuardrailEngine {
 public:
  explicit GuardrailEngine(ToolCallGuardrailConfig config) : config_(config) {}
  GuardrailEngine(const GuardrailEngine&) = delete;
  GuardrailEngine& operator=(const GuardrailEngine&) = delete;

  GuardrailDecision RecordSuccess(std::string_view tool);
  // An empty `err` is a failure without an error: counted as a call only.
  GuardrailDecision RecordFailure(std::string_view tool, const base::Error& err);
  // A decision without recording a call; only "no_progress" can fire.
  GuardrailDecision Evaluate(std::string_view category);
  // Restarts the count of calls without progress.
  void MarkProgress();
  std::int64_t TotalCalls() const;
  bool HardStopped() const;
  // Back to the initial state; the configuration stays.
  void Reset();

 private:
  GuardrailDecision evaluateLocked(std::string_view tool, std::string_view text);
  GuardrailDecision issueLocked(const std::string& category);

  const ToolCallGuardrailConfig config_;
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> exactFailures_;
  std::map<std::string, std::int64_t, std::less<>> sameToolConsecutiveFailures_;
  std::int64_t totalCalls_ = 0;
  std::map<std::string, std::int64_t> warnCounts_;
  bool hardStopped_ = false;
};

}  // namespace ostrel::tools
