// Errors shared by every chat adapter: the six sentinels that callers test by
// identity, the end-of-stream value, and the trimming of a failed reply's body
// into a short text for an error message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantry::chat {

inline constexpr base::Sentinel ErrInvalidRequest{"chat: invalid request"};
inline constexpr base::Sentinel ErrProviderUnavailable{"chat: provider unavailable"};
inline constexpr base::Sentinel ErrRateLimited{"chat: rate limited"};
inline constexpr base::Sentinel ErrAuthFailed{"chat: authentication failed"};
inline constexpr base::Sentinel ErrContextLength{"chat: context length exceeded"};
inline constexpr base::Sentinel ErrInvalidPart{"chat: invalid part"};

// The end of a Stream: Next gives it (or an error wrapping it) once the answer
// is over. Recognise it with base::Is(err, chat::ErrEOF), never by text.
inline constexpr base::Sentinel ErrEOF{"EOF"};

// A short text for an error message made from the body of a failed HTTP reply:
// white space trimmed, an HTML page replaced by "(html error page, N bytes)",
// anything longer than 300 bytes cut at byte 300 and marked "… (truncated)".
// Never fails; thread-safe.
std::string SanitizeErrorBody(std::string_view body);

}  // namespace vantry::chat
