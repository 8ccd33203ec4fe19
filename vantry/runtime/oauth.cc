#include "vantry/runtime/oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/duration.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "vantry/runtime/cache_file.h"
#include "vantry/runtime/runtime_internal.h"

namespace vantry::runtime {
namespace {

constexpr auto kCacheLifetime = std::chrono::hours(23);
constexpr std::size_t kMaxTokenResponse = std::size_t{1} << 20;
constexpr std::size_t kMaxTokenCache = std::size_t{1} << 20;

struct tokenCache {
  std::string access_token;
  std::string refresh_token;
  std::string expiry;  // RFC 3339 with up to nine fraction digits
};

void ToJSON(base::json::Writer& w, const tokenCache& t) {
  w.BeginObject();
  w.Member("access_token", t.access_token);
  w.MemberOmitEmpty("refresh_token", t.refresh_token);
  w.Member("expiry", t.expiry);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, tokenCache& t) {
  return base::json::DecodeObject(v, "tokenCache",
                                  {{"access_token", t.access_token},
                                   {"refresh_token", t.refresh_token},
                                   {"expiry", t.expiry}});
}

struct tokenResponse {
  std::string access_token;
  std::int64_t expires_in = 0;
  std::string error;
  std::string error_description;
};

base::Error FromJSON(const base::json::Value& v, tokenResponse& t) {
  return base::json::DecodeObject(v, "tokenResponse",
                                  {{"access_token", t.access_token},
                                   {"expires_in", t.expires_in},
                                   {"error", t.error},
                                   {"error_description", t.error_description}});
}

struct callbackResult {
  std::string code;
  base::Error err;
};

std::string base64URL(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Go's html.EscapeString.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Go's os.UserConfigDir on Linux.
std::optional<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config";
  return std::nullopt;
}

// Where the token cache lives. In the shared temporary directory it sits in a
// directory named for the user (`user_dir`), which must be the user's own too:
// another local user could have made it first.
struct cacheLocation {
  std::string dir;
  std::string user_dir;  // empty outside the temporary directory
};

cacheLocation tokenCacheLocation(const std::string& configured) {
  if (!configured.empty()) return {.dir = configured};
  if (std::optional<std::string> dir = userConfigDir()) return {.dir = base::Join(*dir, "oauth")};
  std::string user_dir = base::Join(base::DefaultTempDir(), fmt::format("vantry-{}", ::geteuid()));
  return {.dir = base::Join(user_dir, "oauth"), .user_dir = user_dir};
}

// The cache directory, refused unless it (and the per-user directory above
// it) is private to the user; `create` first makes what is missing, owner-only.
base::Result<cacheDirHandle> openTokenCacheDir(const cacheLocation& loc, bool create) {
  if (!loc.user_dir.empty()) {
    if (create) {
      if (base::Error err = base::MkdirAll(loc.user_dir, 0700)) return err;
    }
    base::Result<cacheDirHandle> user_dir = cacheDirHandle::OpenPrivate(loc.user_dir);
    if (!user_dir.ok()) return user_dir.error();
  }
  if (create) {
    if (base::Error err = base::MkdirAll(loc.dir, 0700)) return err;
  }
  return cacheDirHandle::OpenPrivate(loc.dir);
}

base::Error openWithPlatform(const std::string& url) {
  base::RunResult r = base::Run(base::Context::Background(),
                                {.argv = {"xdg-open", url},
                                 .timeout = std::chrono::seconds(30),
                                 .release_descendants = true});
  return r.err;
}

// The opener's own failure, or what it threw.
base::Error openBrowser(const BrowserOpener& opener, const std::string& url) {
  try {
    return opener ? opener(url) : openWithPlatform(url);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  } catch (...) {
    return base::Error::New("browser opener failed");
  }
}

struct cachedToken {
  std::string token;
  std::chrono::system_clock::time_point expiry;
};

// A cache the user's own sign-in did not write (a directory or file open to
// others, a link, another owner) counts as none.
std::optional<cachedToken> loadCachedToken(const cacheLocation& loc, const std::string& name) {
  base::Result<cacheDirHandle> dir = openTokenCacheDir(loc, false);
  if (!dir.ok()) return std::nullopt;
  base::Result<std::string> data = readPrivateCacheFile(*dir, name, kMaxTokenCache);
  if (!data.ok()) return std::nullopt;
  tokenCache tc;
  if (base::json::Unmarshal(std::move(*data), tc)) return std::nullopt;
  std::optional<std::chrono::system_clock::time_point> expiry = parseRFC3339(tc.expiry);
  if (!expiry) return std::nullopt;
  return cachedToken{tc.access_token, *expiry};
}

base::Error saveCachedToken(const cacheLocation& loc, const std::string& name, const std::string& token,
                            std::int64_t expires_in) {
  base::Result<cacheDirHandle> dir = openTokenCacheDir(loc, true);
  if (!dir.ok()) return dir.error();
  auto lifetime = std::chrono::duration_cast<std::chrono::system_clock::duration>(kCacheLifetime);
  if (expires_in > 0 && std::chrono::seconds(expires_in) < kCacheLifetime) {
    lifetime = std::chrono::seconds(expires_in);
  }
  tokenCache tc{.access_token = token,
                .expiry = base::FormatRFC3339Nano(std::chrono::system_clock::now() + lifetime)};
  base::Result<std::string> data = base::json::Marshal(tc);
  if (!data.ok()) return data.error();
  return replaceCacheFile(*dir, name, *data, 0600);
}

base::Result<tokenResponse> exchangeCode(const base::Context& ctx, const std::string& code,
                                         const std::string& redirect_uri, const std::string& verifier,
                                         const ProviderConfig& cfg) {
  bool basic = cfg.auth.token_auth_method == "basic";
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", redirect_uri},
      {"code_verifier", verifier},
  };
  if (!basic) form.emplace_back("client_id", cfg.auth.client_id);
  base::HttpRequest req{.method = "POST",
                        .url = cfg.auth.token_url,
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                    {"Accept", "application/json"}},
                        .body = encodeForm(std::move(form))};
  if (basic) req.basic_auth = base::BasicAuth{.user = cfg.auth.client_id, .password = ""};
  if (base::Error err = newRequestError(req)) {
    return base::Errorf("oauth_pkce: token request: {}", base::W{err});
  }
  // A client that follows no redirect: the code and its verifier go to
  // token_url and nowhere else.
  exchangeResult res = doExchange(ctx, base::HttpClient({.timeout = std::chrono::seconds(30)}), req,
                                  kMaxTokenResponse);
  if (res.send_err) return base::Errorf("oauth_pkce: token exchange: {}", base::W{res.send_err});
  if (res.read_err) return base::Errorf("oauth_pkce: reading token response: {}", base::W{res.read_err});
  tokenResponse tr;
  if (base::Error err = base::json::Unmarshal(std::move(res.body), tr)) {
    return base::Errorf("oauth_pkce: decoding token response: {}", base::W{err});
  }
  if (!tr.error.empty()) {
    return base::Error::New(
        fmt::format("oauth_pkce: token exchange returned {}: {}", tr.error, tr.error_description));
  }
  if (tr.access_token.empty()) return base::Error::New("oauth_pkce: token exchange returned no access_token");
  base::DefaultLogger().Debug("OAuth token obtained", {{"provider", cfg.id}});
  return tr;
}

// The redirect's single-result hand-over.
struct callbackSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<callbackResult> result;

  void Offer(callbackResult r) {
    std::lock_guard lock(mu);
    if (result) return;  // only the first result counts
    result = std::move(r);
    cv.notify_all();
  }
};

// Go's url.QueryUnescape (`plus_is_space`) and url.PathUnescape; nullopt for
// a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a raw query, as Go's url.Values.Get after
// url.ParseQuery (pairs holding ';' or a bad escape are skipped); "" if none.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::optional<std::string> k = unescape(pair.substr(0, eq), true);
    std::optional<std::string> v =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (k && v && *k == key) return *v;
  }
  return {};
}

// What the callback server hands its handler.
struct callbackRequest {
  std::string path;       // unescaped
  std::string raw_query;  // without "?"
};

struct callbackAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The request line of an HTTP/1.x request head; nullopt when malformed.
std::optional<callbackRequest> parseRequestHead(std::string_view head, bool& is_head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  is_head = method == "HEAD";
  // The absolute form a proxy would receive.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      std::size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  if (!target.starts_with("/")) return std::nullopt;
  std::size_t q = target.find('?');
  callbackRequest req;
  std::optional<std::string> path = unescape(target.substr(0, q), false);
  if (!path) return std::nullopt;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  return req;
}

std::string statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    default: return "Status";
  }
}

// The loopback HTTP server that receives the browser's redirect. One thread
// serves every connection from a poll() loop over non-blocking sockets, so no
// client can hold it: each connection carries one request and is closed after
// the answer ("Connection: close"); a connection that has not sent its request
// head, or taken its answer, within kConnectionTimeout is dropped; and a stop
// closes the listener and every connection at once, without waiting on any.
class callbackServer {
 public:
  using Handler = std::function<callbackAnswer(const callbackRequest&)>;

  static constexpr std::size_t kMaxRequestHead = 16 << 10;
  static constexpr std::size_t kMaxConnections = 32;
  static constexpr auto kConnectionTimeout = std::chrono::seconds(10);

  // Listens on 127.0.0.1 with a port the system chooses. Errors read as Go's
  // net.OpError ("listen tcp 127.0.0.1:0: bind: ...").
  static base::Result<std::unique_ptr<callbackServer>> Listen() {
    auto s = std::unique_ptr<callbackServer>(new callbackServer());
    auto fail = [](std::string_view step) {
      return base::Error::New(fmt::format("listen tcp 127.0.0.1:0: {}: {}", step, base::ErrnoText(errno)));
    };
    s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->listen_fd_ < 0) return fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
    if (::listen(s->listen_fd_, SOMAXCONN) != 0) return fail("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
    s->port_ = ntohs(addr.sin_port);
    s->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wake_fd_ < 0) return fail("eventfd");
    return s;
  }

  callbackServer(const callbackServer&) = delete;
  callbackServer& operator=(const callbackServer&) = delete;
  ~callbackServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  int port() const { return port_; }

  // Serves until `stop` is requested (no error) or the listener fails.
  base::Error Serve(std::stop_token stop, const Handler& handler) {
    std::stop_callback wake(stop, [this] {
      std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    });
    std::list<connection> conns;
    base::Error failure;
    // Accepting pauses until then when the process is short of descriptors.
    Clock::time_point paused_until{};
    while (!stop.stop_requested() && !failure) {
      Clock::time_point now = Clock::now();
      bool paused = now < paused_until;
      bool accepting = !paused && conns.size() < kMaxConnections;
      std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}};
      // The earliest moment to wake without an event; max() waits for one.
      Clock::time_point next = paused ? paused_until : Clock::time_point::max();
      for (const connection& c : conns) {
        fds.push_back({c.fd, static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
        next = std::min(next, c.deadline);
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        failure = base::Error::New("poll: " + base::ErrnoText(errno));
        break;
      }
      if (fds[0].revents != 0) break;  // stopped
      std::size_t i = 2;
      for (connection& c : conns) {
        if (fds[i++].revents != 0) {
          if (c.answered) {
            Write(c);
          } else {
            Read(c, handler);
          }
        }
      }
      now = Clock::now();
      conns.remove_if([&](connection& c) {
        if (c.fd >= 0 && now < c.deadline) return false;
        c.Close();
        return true;
      });
      if (fds[1].revents != 0) failure = Accept(conns, paused_until);
    }
    for (connection& c : conns) c.Close();
    return failure;
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct connection {
    int fd = -1;
    Clock::time_point deadline;
    std::string in;
    bool answered = false;
    std::string out;
    std::size_t sent = 0;

    void Close() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };

  callbackServer() = default;

  base::Error Accept(std::list<connection>& conns, Clock::time_point& paused_until) {
    while (conns.size() < kMaxConnections) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        conns.push_back({.fd = fd, .deadline = Clock::now() + kConnectionTimeout});
        continue;
      }
      switch (errno) {
        case EAGAIN:
          return {};
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          paused_until = Clock::now() + std::chrono::milliseconds(100);
          return {};
        default:
          return base::Error::New(fmt::format("accept tcp 127.0.0.1:{}: {}", port_, base::ErrnoText(errno)));
      }
    }
    return {};
  }

  // Reads what has arrived; once the request head is complete, answers it.
  void Read(connection& c, const Handler& handler) {
    char buf[4096];
    bool ended = false;  // the client sent all it will send, or the connection failed
    while (c.in.size() <= kMaxRequestHead) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    bool complete = c.in.find("\n\r\n") != std::string::npos || c.in.find("\n\n") != std::string::npos;
    if (!complete) {
      if (c.in.size() > kMaxRequestHead) {
        Answer(c, {431, "text/plain; charset=utf-8", "431 " + statusText(431)}, false);
      } else if (ended) {
        c.Close();
      }
      return;
    }
    bool is_head = false;
    std::optional<callbackRequest> req = parseRequestHead(c.in, is_head);
    if (!req) {
      Answer(c, {400, "text/plain; charset=utf-8", "400 " + statusText(400)}, false);
      return;
    }
    Answer(c, handler(*req), is_head);
  }

  void Answer(connection& c, const callbackAnswer& a, bool omit_body) {
    c.answered = true;
    c.deadline = Clock::now() + kConnectionTimeout;
    c.out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", a.status,
        statusText(a.status), a.content_type, a.body.size(), omit_body ? "" : a.body);
    Write(c);
  }

  void Write(connection& c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) break;
      c.sent += static_cast<std::size_t>(n);
    }
    c.Close();
  }

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
};

base::Result<tokenResponse> runBrowserAuthFlow(const base::Context& ctx, const ProviderConfig& cfg,
                                               const BrowserOpener& opener) {
  base::Result<pkcePair> pkce = newPKCEPair();
  if (!pkce.ok()) return base::Errorf("oauth_pkce: generating PKCE: {}", base::W{pkce.error()});
  base::Result<std::string> state = randomURLSafe(16);
  if (!state.ok()) return base::Errorf("oauth_pkce: generating state: {}", base::W{state.error()});

  base::Result<std::unique_ptr<callbackServer>> server = callbackServer::Listen();
  if (!server.ok()) return base::Errorf("oauth_pkce: binding callback listener: {}", base::W{server.error()});
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", (*server)->port());

  std::vector<std::pair<std::string, std::string>> params = {
      {"client_id", cfg.auth.client_id},
      {"response_type", "code"},
      {"code_challenge", pkce->challenge},
      {"code_challenge_method", "S256"},
      {"redirect_uri", redirect_uri},
      {"state", *state},
  };
  std::string idp(base::TrimSpace(cfg.auth.idp));
  if (!idp.empty()) params.emplace_back("idp", idp);
  std::string auth_url(base::TrimSpace(cfg.auth.authorize_url));
  if (auth_url.find('?') == std::string::npos) {
    auth_url += '?';
  } else if (auth_url.back() != '?' && auth_url.back() != '&') {
    auth_url += '&';
  }
  auth_url += encodeForm(std::move(params));

  callbackSlot slot;
  const std::string& want_state = *state;
  callbackServer::Handler redirect = [&slot, &want_state](const callbackRequest& req) -> callbackAnswer {
    if (req.path != "/callback") return {404, "text/plain; charset=utf-8", "404 page not found\n"};
    std::string code = queryValue(req.raw_query, "code");
    std::string got_state = queryValue(req.raw_query, "state");
    std::string err_text = queryValue(req.raw_query, "error_description");
    if (err_text.empty()) err_text = queryValue(req.raw_query, "error");
    if (!code.empty() && got_state == want_state) {
      slot.Offer({.code = code});
      return {200, "text/html",
              "<html><body><h2>Login complete \xE2\x80\x94 you can close this window.</h2>"
              "<script>window.close();</script></body></html>"};
    }
    if (err_text.empty()) err_text = "state mismatch";
    slot.Offer({.err = base::Error::New("OAuth callback error: " + err_text)});
    return {400, "text/html", "<html><body><h2>Login failed: " + htmlEscape(err_text) + "</h2></body></html>"};
  };

  // The thread's destructor is the guard for every way out, a throw
  // included: it requests the stop, which the server obeys at once, then joins.
  std::jthread serve([&server, &redirect](std::stop_token stop) {
    if (base::Error err = (*server)->Serve(stop, redirect)) {
      base::DefaultLogger().Warn("callback server stopped unexpectedly", {{"err", err}});
    }
  });

  base::DefaultLogger().Debug("opening browser for OAuth login", {{"provider", cfg.id}});
  if (openBrowser(opener, auth_url)) {
    std::fprintf(stderr, "Could not open browser. Visit:\n  %s\n", auth_url.c_str());
  }

  auto [wait_ctx, cancel] = base::WithTimeout(ctx, oauthDefaultTimeout);
  std::optional<callbackResult> got;
  {
    std::unique_lock lock(slot.mu);
    if (wait_ctx.Wait(slot.cv, lock, [&] { return slot.result.has_value(); })) got = slot.result;
  }
  serve.request_stop();
  serve.join();
  if (!got) {
    cancel();
    return base::Error::New(fmt::format("oauth_pkce: login timed out (waited {})",
                                        base::FormatDuration(oauthDefaultTimeout)));
  }
  if (got->err) {
    cancel();
    return got->err;
  }
  base::Result<tokenResponse> tr = exchangeCode(wait_ctx, got->code, redirect_uri, pkce->verifier, cfg);
  cancel();
  return tr;
}

}  // namespace

base::Result<std::string> randomURLSafe(std::size_t n) {
  std::vector<unsigned char> buf(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(r);
  }
  return base64URL(buf.data(), n);
}

base::Result<pkcePair> newPKCEPair() {
  base::Result<std::string> verifier = randomURLSafe(32);
  if (!verifier.ok()) return verifier.error();
  return pkcePair{.verifier = *verifier, .challenge = pkceChallenge(*verifier)};
}

std::string pkceChallenge(std::string_view verifier) {
  std::string digest = sha256(verifier);
  return base64URL(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

std::string cacheDir(const std::string& configured) { return tokenCacheLocation(configured).dir; }

std::string cacheFilePath(const std::string& dir, const ProviderConfig& cfg) {
  std::string key = cfg.id;
  for (const std::string* part : {&cfg.auth.authorize_url, &cfg.auth.token_url, &cfg.auth.client_id}) {
    key.push_back('\0');
    key += *part;
  }
  std::string digest = sha256(key);
  std::string name;
  for (std::size_t i = 0; i < 16; ++i) name += fmt::format("{:02x}", static_cast<unsigned char>(digest[i]));
  return base::Join(dir, name + ".json");
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, min) || s[16] != ':' || !digits(17, 2, sec)) {
    return std::nullopt;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  std::size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om)) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  std::time_t secs = timegm(&tm) - offset;
  // Beyond the clock's range (about 1678 to 2262): the nearest end.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
  if (secs >= kLimit) return std::chrono::system_clock::time_point::max();
  if (secs <= -kLimit) return std::chrono::system_clock::time_point::min();
  auto d = std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

std::string encodeForm(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += base::URLQueryEscape(k);
    out += '=';
    out += base::URLQueryEscape(v);
  }
  return out;
}

base::Result<AuthResult> OAuthPKCEResolver::Resolve(const base::Context& ctx, const ProviderConfig& cfg) {
  if (cfg.auth.authorize_url.empty()) {
    return base::Error::New(
        fmt::format("oauth_pkce: authorize_url is required for provider {}", base::Quote(cfg.id)));
  }
  if (cfg.auth.token_url.empty()) {
    return base::Error::New(fmt::format("oauth_pkce: token_url is required for provider {}", base::Quote(cfg.id)));
  }
  if (cfg.auth.client_id.empty()) {
    return base::Error::New(fmt::format("oauth_pkce: client_id is required for provider {}", base::Quote(cfg.id)));
  }
  cacheLocation loc = tokenCacheLocation(cache_dir);
  std::string name = base::Base(cacheFilePath(loc.dir, cfg));
  if (std::optional<cachedToken> cached = loadCachedToken(loc, name)) {
    if (!cached->token.empty() && std::chrono::system_clock::now() < cached->expiry) {
      base::DefaultLogger().Debug(
          "using cached OAuth token",
          {{"provider", cfg.id},
           {"expires", base::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(cached->expiry))}});
      return AuthResult{.token = cached->token};
    }
  }
  base::Result<tokenResponse> tr = runBrowserAuthFlow(ctx, cfg, open_browser);
  if (!tr.ok()) return tr.error();
  if (base::Error err = saveCachedToken(loc, name, tr->access_token, tr->expires_in)) {
    base::DefaultLogger().Warn("could not cache OAuth token", {{"provider", cfg.id}, {"err", err}});
  }
  return AuthResult{.token = tr->access_token};
}

}  // namespace vantry::runtime
