// Test support shared by the stage tests: the in-process agent runner driven by a scripted fake
// provider, for runs that go through the real agent loop.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "internal/agentexec/protocol.h"
#include "internal/workflow/workflow.h"
#include "vantry/chat/types.h"
#include "vantry/testing/fake_provider.h"

namespace ostrel::workflow::testing {

// An in-process runner whose one provider, "scripted", answers from
// `provider`; requests name the model kModel. One at a time per process.
struct ScriptedAgent {
  static constexpr char kModel[] = "scripted/m1";

  std::shared_ptr<vantry::testing::FakeProvider> provider;
  std::unique_ptr<agentexec::Runner> runner;

  // The runner logs to `log`.
  static ScriptedAgent Make(const base::Logger& log);
};

// A model step that calls these tools and reports `tokens`.
vantry::chat::Response Step(std::vector<vantry::chat::ToolCall> calls, std::int64_t tokens);
vantry::chat::ToolCall CallOf(std::string id, std::string name, std::string args);

// The names of the workflow's stages, in order.
std::vector<std::string> StageNames(const Workflow& wf);

// The JSON text with sorted keys and no blanks; fails the test when it is
// not JSON.
std::string Canonical(const std::string& json);

}  // namespace ostrel::workflow::testing
