/*
 * Checks the registry's keys and that each key leads to the right workflow, comparing workflows by
 * their own name and the ordered names of their stages.
 */
#include "internal/workflow/skillbuild/builtins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::workflow::skillbuild {
namespace {

std::vector<std::string> StageNames(const Workflow& wf) {
  std::vector<std::string> names;
  for (const Stage& s : wf.stages) names.push_back(s.name);
  return names;
}

TEST(BuiltinsTest, FiveEntriesWithDefaultRunningImplement) {
  const Registry registry = Builtins();
  std::vector<std::string> keys;
  for (const auto& [name, wf] : registry) keys.push_back(name);
  // The keys are expected in alphabetical order, not in the order Builtins adds them, so this
  // relies on the registry iterating by sorted key.
  EXPECT_EQ(keys, (std::vector<std::string>{"bootstrap", "default", "feasibility", "implement", "tdd"}));

  // Each entry is the workflow its key names, except "default", which is the
  // implement workflow under its own name.
  for (const char* name : {"bootstrap", "feasibility", "implement", "tdd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(registry.at(name).name, name);
    EXPECT_FALSE(registry.at(name).stages.empty());
  }
  const Workflow& def = registry.at("default");
  EXPECT_EQ(def.name, "implement");
  EXPECT_EQ(StageNames(def), StageNames(registry.at("implement")));
  // Shows that stage names do tell workflows apart, so the equality above means something.
  EXPECT_NE(StageNames(registry.at("implement")), StageNames(registry.at("tdd")));
}

}  // namespace
}  // namespace ostrel::workflow::skillbuild
