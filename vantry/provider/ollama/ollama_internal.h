// What the chat and embedding calls of the Ollama adapter share.
#pragma once

#include <cstddef>

#include "vantry/provider/common/send.h"
#include "vantry/provider/common/status.h"

namespace vantry::provider::ollama {

// How much of a failed reply's body is read to classify it.
inline constexpr std::size_t kErrorBodyLimit = 1024;

// How a call words its failures, with the sentinels of its capability
// (static lifetime): "ollama: http call: %w" around a transport failure;
// "ollama: http %d: %s: %w" for a failed status, with auth_failed for 401 and
// 403, rate_limited for 429 and provider_unavailable for any other. The
// server is sent no key.
common::SendFailures Failures(const common::CapabilitySentinels& sentinels);

}  // namespace vantry::provider::ollama
