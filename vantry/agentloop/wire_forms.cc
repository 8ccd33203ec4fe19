#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "vantry/agentloop/agentloop_internal.h"

namespace vantry::agentloop {

namespace {

// A run's tools are new objects, their operations bound to the run's state,
// but their definitions repeat run after run, and so do the encodings a vendor
// adapter makes of them. These are kept by tool name with the definition they
// were made from; the adapter checks each again before it reuses it.
struct KeptForms {
  std::string description;
  std::string parameters;
  chat::WireCache forms;
};

// Definitions come from requests too (capture tools): past this many names,
// new names are not kept, nor is a definition longer than this.
constexpr std::size_t kMaxKeptTools = 64;
constexpr std::size_t kMaxKeptDefinition = 16 << 10;

struct Kept {
  std::mutex mu;
  std::map<std::string, KeptForms> by_name;  // guarded by mu
};

Kept& kept() {
  static Kept* k = new Kept();
  return *k;
}

}  // namespace

void lendWireForms(const core::ToolSet& tools) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  for (const auto& [name, tool] : tools) {
    if (!tool) continue;
    auto it = k.by_name.find(tool->name);
    if (it == k.by_name.end()) continue;
    if (it->second.description == tool->description && it->second.parameters == tool->parameters) {
      tool->wire_cache = it->second.forms;
    }
  }
}

void keepWireForms(const core::ToolSet& tools) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  for (const auto& [name, tool] : tools) {
    if (!tool || tool->description.size() + tool->parameters.size() > kMaxKeptDefinition) continue;
    auto it = k.by_name.find(tool->name);
    if (it == k.by_name.end()) {
      if (k.by_name.size() >= kMaxKeptTools) continue;
      it = k.by_name.emplace(tool->name, KeptForms{}).first;
    }
    KeptForms& entry = it->second;
    if (entry.description != tool->description) entry.description = tool->description;
    if (entry.parameters != tool->parameters) entry.parameters = tool->parameters;
    entry.forms = tool->wire_cache;
  }
}

}  // namespace vantry::agentloop
