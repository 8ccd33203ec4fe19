// What a stage's set-up keeps between messages: the model runtime of a
// provider map, with the adapters it has built. Package-private.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agentexec/protocol.h"
#include "vantry/runtime/runtime.h"

namespace ostrel::agentexec {

// Runtimes by provider map (each provider's class, base URL and key variable
// name; never a key's value), at most `capacity` of them, the least recently
// used dropped first. A kept runtime serves at most `max_uses` messages, which
// bounds the adapters it gathers for the models requests name.
//
// Every lookup first resolves each provider's credentials as the runtime
// would (its refusals of a key variable, a variable that is not set), reading
// the keys anew: when any resolution fails the caller gets a new runtime that
// is not kept, so the failure surfaces where and as it always did; a kept
// runtime is served only while every key still has the value its adapters
// were built with. Only maps whose classes are all built-in vendor classes
// are kept: their adapters follow from the configuration and the key alone.
// Thread-safe.
class RuntimeCache {
 public:
  RuntimeCache(std::size_t capacity, std::size_t max_uses) : capacity_(capacity), max_uses_(max_uses) {}

  // The runtime for `providers` (null for an empty map, as NewRuntime).
  std::shared_ptr<vantry::runtime::Runtime> Get(const std::map<std::string, Provider>& providers);

  // Runtimes kept now.
  std::size_t size() const;

 private:
  struct Entry {
    std::map<std::string, Provider> providers;
    std::shared_ptr<vantry::runtime::Runtime> runtime;
    std::vector<std::string> keys;  // each provider's resolved key, in map order
    std::size_t uses = 0;
  };

  std::size_t capacity_;
  std::size_t max_uses_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first; guarded by mu_
};

// The process's runtime cache, which DefaultRunnerFactory uses.
RuntimeCache& sharedRuntimes();

}  // namespace ostrel::agentexec
