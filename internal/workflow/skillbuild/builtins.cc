/*
 * Fills a fresh registry on each call from the workflow factories; since "default" comes from
 * Implement(), its key differs from the name the workflow itself carries.
 */
#include "internal/workflow/skillbuild/builtins.h"

#include "internal/workflow/bootstrap.h"
#include "internal/workflow/feasibility.h"
#include "internal/workflow/implement.h"
#include "internal/workflow/tdd.h"

namespace ostrel::workflow::skillbuild {

Registry Builtins() {
  Registry registry;
  registry["bootstrap"] = Bootstrap();
  registry["implement"] = Implement();
  registry["tdd"] = TDD();
  registry["feasibility"] = Feasibility();
  registry["default"] = Implement();
  return registry;
}

}  // namespace ostrel::workflow::skillbuild
