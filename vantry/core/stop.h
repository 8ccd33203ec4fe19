// Stop conditions of a generation.
#pragma once

#include <cstdint>
#include <vector>

#include "vantry/core/types.h"

namespace vantry::core {

// True once at least n steps were taken.
StopCondition StepCountIs(std::int64_t n);

// Asks the conditions in order and is true at the first that is true; false
// with none. Every condition given must be set.
StopCondition AnyCondition(std::vector<StopCondition> conditions);

template <typename... Conds>
StopCondition AnyCondition(Conds... conds) {
  return AnyCondition(std::vector<StopCondition>{std::move(conds)...});
}

}  // namespace vantry::core
