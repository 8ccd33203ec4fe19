// Package-internal pieces of the agent stage that the baseline gate's repair
// run shares.
#pragma once

#include <string>

#include "internal/config/config.h"

namespace ostrel::workflow {

// The failure of an agent stage (or a baseline repair) without a runner.
inline constexpr char kNoAgentRunner[] = "no LLM runtime configured (missing [providers] in config?)";

// The model reference of a role: its own entry in cfg.models when not empty,
// else the "builder" entry when not empty, else empty.
std::string ModelForRole(const config::Config& cfg, const std::string& role);

}  // namespace ostrel::workflow
