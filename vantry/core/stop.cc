#include "vantry/core/stop.h"

#include <cassert>
#include <utility>

namespace vantry::core {

StopCondition StepCountIs(std::int64_t n) {
  return [n](const std::vector<StepResult>& steps) {
    return static_cast<std::int64_t>(steps.size()) >= n;
  };
}

StopCondition AnyCondition(std::vector<StopCondition> conditions) {
  for ([[maybe_unused]] const StopCondition& c : conditions) assert(c && "AnyCondition: condition not set");
  return [conditions = std::move(conditions)](const std::vector<StepResult>& steps) {
    for (const StopCondition& c : conditions) {
      if (c(steps)) return true;
    }
    return false;
  };
}

}  // namespace vantry::core
