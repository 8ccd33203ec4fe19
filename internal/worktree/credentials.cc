// Where the access token may go, and keeping it out of error texts.
#include <arpa/inet.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/worktree/worktree_internal.h"

namespace ostrel::worktree {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Changes only "A" to "Z", whatever the locale, so that schemes and hosts compare without regard
// to case.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Endpoint {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // the scheme's default when the URL names none
};

std::optional<Endpoint> ParseEndpoint(std::string_view url) {
  size_t sep = url.find("://");
  // An address without a scheme, such as the "user@host:path" form, has no endpoint and so never
  // gets credentials.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Endpoint e{.scheme = AsciiLower(url.substr(0, sep))};
  std::string_view authority = url.substr(sep + 3);
  // The authority is cut off before the search for "@", so an "@" in a path or query cannot move
  // the start of the host.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    e.host = AsciiLower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    e.host = AsciiLower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (e.host.empty()) return std::nullopt;
  e.port = std::string(port);
  // Filling in the default makes an https URL without a port equal to one that names 443. Other
  // schemes keep an empty port.
  if (e.port.empty()) e.port = e.scheme == "https" ? "443" : e.scheme == "http" ? "80" : "";
  return e;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

// Host and port must equal the site's, and a URL that does not parse is refused. Plain http passes
// only to a loopback host, where the token stays on the machine.
bool MayCarryCredentials(std::string_view url, std::string_view site_url) {
  std::optional<Endpoint> to = ParseEndpoint(url);
  std::optional<Endpoint> site = ParseEndpoint(site_url);
  if (!to || !site || to->host != site->host || to->port != site->port) return false;
  return to->scheme == "https" || (to->scheme == "http" && IsLoopback(to->host));
}

std::string Redact(std::string_view text, std::string_view token) {
  std::string out;
  out.reserve(text.size());
  // URLs first, so that a token inside a user part is masked as a whole.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t start = sep + 3;
    size_t end = text.find_first_of("/?#@ \t\r\n'\"<>", start);
    out.append(text.substr(pos, start - pos));
    pos = start;
    // No "@" ended the authority, so there is no user part; the scan goes on just after "://".
    if (end == std::string_view::npos || text[end] != '@') continue;
    std::string_view user_info = text.substr(start, end - start);
    size_t colon = user_info.find(':');
    // The name before the colon stays readable: "u:pw" becomes "u:xxxxx", while a lone "abc"
    // becomes "xxxxx".
    if (colon != std::string_view::npos) {
      out.append(user_info.substr(0, colon + 1));
    }
    out.append(kMask);
    pos = end;
  }
  out.append(text.substr(pos));
  // An empty token would match at every position without moving `i`, and the loop below would not
  // end.
  if (token.empty()) return out;
  std::string masked;
  masked.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    if (out.compare(i, token.size(), token) == 0) {
      masked.append(kMask);
      i += token.size();
    } else {
      masked.push_back(out[i++]);
    }
  }
  return masked;
}

}  // namespace ostrel::worktree
