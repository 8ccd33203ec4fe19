#include "internal/workflow/stage_test_support.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/agentexec/handler.h"
#include "vantry/runtime/classes.h"

namespace ostrel::workflow::testing {
namespace {

namespace runtime = vantry::runtime;
using vantry::testing::FakeProvider;

constexpr char kClass[] = "test-workflow-scripted";

std::mutex scripted_mu;
std::shared_ptr<FakeProvider> scripted;

// Hands out the scripted provider of the current test.
class ScriptedClass : public runtime::ProviderClass {
 public:
  std::string Name() const override { return kClass; }
  bool Supports(const runtime::Capability& cap) const override { return cap == runtime::kCapabilityChat; }
  base::Result<runtime::ProviderSet> New(const base::Context&, const runtime::ProviderConfig&,
                                         const runtime::ModelInfo&) const override {
    std::lock_guard lock(scripted_mu);
    if (!scripted) return base::Error::New("no scripted provider");
    return runtime::ProviderSet{.chat = scripted};
  }
};

}  // namespace

ScriptedAgent ScriptedAgent::Make(const base::Logger& log) {
  runtime::RegisterClass(std::make_shared<ScriptedClass>());
  auto provider = std::make_shared<FakeProvider>("scripted");
  {
    std::lock_guard lock(scripted_mu);
    scripted = provider;
  }
  return {.provider = provider,
          .runner = agentexec::DefaultRunnerFactory({{"scripted", agentexec::Provider{.class_name = kClass}}},
                                                    log)};
}

vantry::chat::Response Step(std::vector<vantry::chat::ToolCall> calls, std::int64_t tokens) {
  return {.role = vantry::chat::RoleAssistant,
          .tool_calls = std::move(calls),
          .finish_reason = "tool_calls",
          .usage = {.total_tokens = tokens}};
}

vantry::chat::ToolCall CallOf(std::string id, std::string name, std::string args) {
  return {.id = std::move(id), .name = std::move(name), .arguments = std::move(args)};
}

std::vector<std::string> StageNames(const Workflow& wf) {
  std::vector<std::string> names;
  for (const Stage& s : wf.stages) names.push_back(s.name);
  return names;
}

std::string Canonical(const std::string& json) {
  base::Result<std::string> c = base::json::CanonicalJSON(json);
  EXPECT_TRUE(c.ok()) << c.error().message() << "\n" << json;
  return c.ok() ? *c : "";
}

}  // namespace ostrel::workflow::testing
