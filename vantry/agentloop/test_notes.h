// A notes store for the agent loop's tests: fixed notes to load, appended
// entries kept in memory, and an append failure on demand.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vantry/agentloop/agentloop.h"

namespace vantry::agentloop {

class TestNotes : public NotesStore {
 public:
  explicit TestNotes(base::Result<std::string> initial = std::string()) : initial_(std::move(initial)) {}
  base::Result<std::string> Load(const base::Context&) override { return initial_; }
  base::Error Append(const base::Context&, const std::string& entry) override {
    if (fail) return fail;
    appended.push_back(entry);
    return {};
  }

  std::vector<std::string> appended;
  base::Error fail;  // returned by Append when set

 private:
  base::Result<std::string> initial_;
};

}  // namespace vantry::agentloop
