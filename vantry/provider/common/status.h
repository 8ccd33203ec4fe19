// The classification of a failed reply status into a sentinel error, for chat
// (the chat sentinels) and for the other capabilities (their own four).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantry::provider::common {

// How much of a failed reply's body is read to classify it.
inline constexpr std::size_t kErrorBodyLimit = 4096;

// The body of a failed reply as Send hands it to a classifier.
struct FailedBody {
  // The body's first bytes through chat::SanitizeErrorBody, key and all: what
  // the failure is classified on, never shown.
  std::string cleaned;
  // The same text with the API key hidden (RedactCleaned): the text that goes
  // into the error.
  std::string shown;
};

// The error of a failed reply, from its status and its body.
using StatusClassifier = std::function<base::Error(int status, const FailedBody& body)>;

// "<prefix>: status %d: %s: %w" with the shown body and `sentinel`.
base::Error StatusSentinelError(std::string_view prefix, int status, std::string_view shown,
                                const base::Sentinel& sentinel);

// StatusSentinelError with the chat sentinel of the status: 400 mentioning
// "context length" (any case) ErrContextLength, other 400 ErrInvalidRequest,
// 401/403 ErrAuthFailed, 429 ErrRateLimited, every other status
// ErrProviderUnavailable.
base::Error StatusError(std::string_view prefix, int status, const FailedBody& body);

// The four sentinels of one capability package (embed, image, speech,
// transcribe, video), with static lifetime.
struct CapabilitySentinels {
  const base::Sentinel* invalid_request;
  const base::Sentinel* provider_unavailable;
  const base::Sentinel* rate_limited;
  const base::Sentinel* auth_failed;
};

// StatusSentinelError with the capability's sentinel of the status: 401 and
// 403 auth_failed, 429 rate_limited, 400 invalid_request when
// `bad_request_is_invalid` (else provider_unavailable), every other status
// provider_unavailable.
base::Error CapabilityStatusError(std::string_view prefix, int status, std::string_view shown,
                                  const CapabilitySentinels& sentinels, bool bad_request_is_invalid);

// The classifier that gives CapabilityStatusError; `prefix` is borrowed (a
// constant's text).
StatusClassifier CapabilityClassifier(std::string_view prefix, CapabilitySentinels sentinels,
                                      bool bad_request_is_invalid);

}  // namespace vantry::provider::common
