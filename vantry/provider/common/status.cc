/*
 * Maps a failed HTTP status to a sentinel and wraps that sentinel in a message carrying the
 * prefix, status and body text. StatusError does this for chat and CapabilityStatusError for a
 * caller's own set of sentinels; both start from the provider-unavailable sentinel, override it
 * for particular statuses and finish in StatusSentinelError.
 */
#include "vantry/provider/common/status.h"

#include "vantry/chat/errors.h"
#include "vantry/provider/common/options.h"

namespace vantry::provider::common {

base::Error StatusSentinelError(std::string_view prefix, int status, std::string_view shown,
                                const base::Sentinel& sentinel) {
  return base::Errorf("{}: status {}: {}: {}", prefix, status, shown, base::W{base::Error(sentinel)});
}

base::Error StatusError(std::string_view prefix, int status, const FailedBody& body) {
  const base::Sentinel* sentinel = &chat::ErrProviderUnavailable;
  if (status == 400) {
    // The search uses the cleaned text, since hiding a key in the shown text could alter the
    // phrase; lowering the case lets "Context Length" match as well.
    sentinel = ToLowerASCII(body.cleaned).find("context length") != std::string::npos ? &chat::ErrContextLength
                                                                                      : &chat::ErrInvalidRequest;
  } else if (status == 401 || status == 403) {
    sentinel = &chat::ErrAuthFailed;
  } else if (status == 429) {
    sentinel = &chat::ErrRateLimited;
  }
  return StatusSentinelError(prefix, status, body.shown, *sentinel);
}

base::Error CapabilityStatusError(std::string_view prefix, int status, std::string_view shown,
                                  const CapabilitySentinels& sentinels, bool bad_request_is_invalid) {
  // The chosen pointer is dereferenced below without a test, so every sentinel a status can select
  // must be non-null.
  const base::Sentinel* sentinel = sentinels.provider_unavailable;
  if (status == 401 || status == 403) {
    sentinel = sentinels.auth_failed;
  } else if (status == 429) {
    sentinel = sentinels.rate_limited;
  } else if (status == 400 && bad_request_is_invalid) {
    sentinel = sentinels.invalid_request;
  }
  return StatusSentinelError(prefix, status, shown, *sentinel);
}

StatusClassifier CapabilityClassifier(std::string_view prefix, CapabilitySentinels sentinels,
                                      bool bad_request_is_invalid) {
  // The four pointers are copied into the closure, so the caller's struct may go away, but the
  // sentinels they point to may not.
  return [prefix, sentinels, bad_request_is_invalid](int status, const FailedBody& body) {
    return CapabilityStatusError(prefix, status, body.shown, sentinels, bad_request_is_invalid);
  };
}

}  // namespace vantry::provider::common
