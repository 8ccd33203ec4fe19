// Pieces of the in-process runner that its tests reach directly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "internal/agentexec/protocol.h"
#include "vantry/core/types.h"

namespace ostrel::agentexec {

// The path predicate of a request's protection; empty for a read-only request
// or one with neither suffixes nor globs.
std::function<bool(const std::string& path)> protectionMatcher(const Protection& p, bool read_only);

// A rejection text and whether the arguments are acceptable.
std::pair<std::string, bool> validateCaptureArgs(const CaptureTool& spec, const std::string& args);

// Recorded arguments per capture-tool name, shared by one run's capture tools.
using CaptureMap = std::map<std::string, std::vector<base::json::RawMessage>>;

// The tool that records its arguments under spec.name in `captures`.
std::shared_ptr<vantry::core::Tool> captureTool(const CaptureTool& spec, std::shared_ptr<CaptureMap> captures);

// The run_go_script tool confined to work_dir.
std::shared_ptr<vantry::core::Tool> scriptTool(const std::string& work_dir);

}  // namespace ostrel::agentexec
