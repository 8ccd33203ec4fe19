// The workflow registry a task run picks its workflow from: the built-in
// workflows, each registry made fresh and owned by its caller.
#pragma once

#include "internal/workflow/workflow.h"

namespace ostrel::workflow::skillbuild {

// The five built-in entries: "bootstrap", "implement", "tdd", "feasibility",
// and "default", a second, separate instance of the implement workflow. Every
// call builds new instances. Thread-safe.
Registry Builtins();

}  // namespace ostrel::workflow::skillbuild
