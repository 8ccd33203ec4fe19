#include "internal/gate/gate.h"

#include <algorithm>

namespace ostrel::gate {

bool Blocking(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.level == "error"; });
}

}  // namespace ostrel::gate
