// Browser sign-in for providers of the authentication type "oauth_pkce": an
// OAuth 2.0 authorization-code flow with PKCE (S256) whose redirect returns to
// a one-shot HTTP server on 127.0.0.1, with a per-provider token cache file.
// The token never appears in a log line, an error text or a page.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "vantry/runtime/auth.h"
#include "vantry/runtime/config.h"

namespace vantry::runtime {

// The longest wait for the browser's redirect.
inline constexpr std::chrono::minutes oauthDefaultTimeout{5};

// Shows a URL to the user; an error makes the sign-in print the URL instead.
using BrowserOpener = std::function<base::Error(const std::string& url)>;

// Holds only its two settings; Resolve takes no lock, so concurrent
// resolutions each run their own sign-in (the later cache write wins).
class OAuthPKCEResolver final : public AuthResolver {
 public:
  OAuthPKCEResolver() = default;
  OAuthPKCEResolver(std::string cache_dir, BrowserOpener open_browser)
      : cache_dir(std::move(cache_dir)), open_browser(std::move(open_browser)) {}

  // A cached, unexpired token, else a new sign-in (cached afterwards). Errors:
  // a missing authorize_url, token_url or client_id ("oauth_pkce: ... is
  // required for provider %q"), the sign-in's time-out after
  // oauthDefaultTimeout or the end of ctx, the callback's error, or the token
  // exchange's.
  base::Result<AuthResult> Resolve(const base::Context& ctx, const ProviderConfig& cfg) override;

  // Token cache directory; empty: "<user config dir>/oauth", else
  // "$TMPDIR/vantry-<euid>/oauth" ("/tmp" without TMPDIR). A directory (or,
  // in the temporary one, the per-user directory) that the user does not own
  // or that others may write to is neither read nor written; so is a cache
  // file that is a link, another user's, or open to others.
  std::string cache_dir;
  // Empty: the platform's opener (xdg-open). A throw counts as a failure.
  BrowserOpener open_browser;
};

}  // namespace vantry::runtime
