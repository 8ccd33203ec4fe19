#include "internal/tools/guardrails.h"

#include <fmt/format.h>

namespace ostrel::tools {

namespace {

constexpr char kExactFailure[] = "exact_failure";
constexpr char kSameToolFailure[] = "same_tool_failure";
constexpr char kNoProgress[] = "no_progress";

}  // namespace

base::Error ToolCallGuardrailConfig::Validate() const {
  const std::pair<const char*, std::int64_t> fields[] = {
      {"ExactFailureWarnAfter", exact_failure_warn_after},
      {"SameToolFailureWarnAfter", same_tool_failure_warn_after},
      {"NoProgressWarnAfter", no_progress_warn_after},
      {"HardStopAfterWarnRepeat", hard_stop_after_warn_repeat},
  };
  for (const auto& [name, value] : fields) {
    if (value < 0) return base::Error::New(fmt::format("{} must be >= 0, got {}", name, value));
  }
  return {};
}

std::string String(GuardrailDecision d) {
  switch (d) {
    case DecisionAllow:
      return "allow";
    case DecisionWarn:
      return "warn";
    case DecisionHardStop:
      return "hard-stop";
  }
  return "unknown";
}

GuardrailDecision GuardrailEngine::RecordSuccess(std::string_view tool) {
  std::lock_guard lock(mu_);
  if (hardStopped_) return DecisionHardStop;
  ++totalCalls_;
  if (auto it = sameToolConsecutiveFailures_.find(tool); it != sameToolConsecutiveFailures_.end()) {
    sameToolConsecutiveFailures_.erase(it);
  }
  if (config_.no_progress_warn_after > 0 && totalCalls_ >= config_.no_progress_warn_after) {
    return issueLocked(kNoProgress);
  }
  return DecisionAllow;
}

GuardrailDecision GuardrailEngine::RecordFailure(std::string_view tool, const base::Error& err) {
  std::lock_guard lock(mu_);
  if (hardStopped_) return DecisionHardStop;
  ++totalCalls_;
  if (!err) return DecisionAllow;
  std::string text = err.message();
  ++exactFailures_[fmt::format("{}:{}", tool, text)];
  ++sameToolConsecutiveFailures_[std::string(tool)];
  return evaluateLocked(tool, text);
}

GuardrailDecision GuardrailEngine::Evaluate(std::string_view category) {
  std::lock_guard lock(mu_);
  if (hardStopped_) return DecisionHardStop;
  return evaluateLocked("", category);
}

GuardrailDecision GuardrailEngine::evaluateLocked(std::string_view tool, std::string_view text) {
  if (config_.exact_failure_warn_after > 0 && !tool.empty()) {
    auto it = exactFailures_.find(fmt::format("{}:{}", tool, text));
    if (it != exactFailures_.end() && it->second >= config_.exact_failure_warn_after) {
      return issueLocked(kExactFailure);
    }
  }
  if (config_.same_tool_failure_warn_after > 0 && !tool.empty()) {
    auto it = sameToolConsecutiveFailures_.find(tool);
    if (it != sameToolConsecutiveFailures_.end() && it->second >= config_.same_tool_failure_warn_after) {
      return issueLocked(kSameToolFailure);
    }
  }
  if (config_.no_progress_warn_after > 0 && totalCalls_ >= config_.no_progress_warn_after) {
    return issueLocked(kNoProgress);
  }
  return DecisionAllow;
}

GuardrailDecision GuardrailEngine::issueLocked(const std::string& category) {
  std::int64_t n = ++warnCounts_[category];
  if (config_.hard_stop_after_warn_repeat > 0 && n >= config_.hard_stop_after_warn_repeat) {
    hardStopped_ = true;
    return DecisionHardStop;
  }
  return DecisionWarn;
}

void GuardrailEngine::MarkProgress() {
  std::lock_guard lock(mu_);
  totalCalls_ = 0;
}

std::int64_t GuardrailEngine::TotalCalls() const {
  std::lock_guard lock(mu_);
  return totalCalls_;
}

bool GuardrailEngine::HardStopped() const {
  std::lock_guard lock(mu_);
  return hardStopped_;
}

void GuardrailEngine::Reset() {
  std::lock_guard lock(mu_);
  exactFailures_.clear();
  sameToolConsecutiveFailures_.clear();
  warnCounts_.clear();
  totalCalls_ = 0;
  hardStopped_ = false;
}

}  // namespace ostrel::tools
