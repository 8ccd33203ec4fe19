#include "vantry/runtime/oauth.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "base/duration.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "vantry/runtime/internal.h"

namespace vantry::runtime {
namespace {

constexpr auto kCacheLifetime = std::chrono::hours(23);
constexpr std::size_t kMaxTokenResponse = std::size_t{1} << 20;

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

base::Error openWithPlatform(const std::string& url) {
  base::RunResult r = base::Run(base::Context::Background(),
                                {.argv = {"xdg-open", url}, .timeout = std::chrono::seconds(30)});
  return r.err;
}

struct cachedToken {
  std::string token;
  std::chrono::system_clock::time_point expiry;
};

std::optional<cachedToken> loadCachedToken(const std::string& path) {
  base::Result<std::string> data = readFile(path);
  if (!data.ok()) return std::nullopt;
  tokenCache tc;
  if (base::json::Unmarshal(std::move(*data), tc)) return std::nullopt;
  std::optional<std::chrono::system_clock::time_point> expiry = parseRFC3339(tc.expiry);
  if (!expiry) return std::nullopt;
  return cachedToken{tc.access_token, *expiry};
}

base::Error saveCachedToken(const std::string& dir, const std::string& path, const std::string& token,
                            std::int64_t expires_in) {
  if (base::Error err = makeDirs(dir, 0700)) return err;
  auto lifetime = std::chrono::duration_cast<std::chrono::system_clock::duration>(kCacheLifetime);
  if (expires_in > 0 && std::chrono::seconds(expires_in) < kCacheLifetime) {
    lifetime = std::chrono::seconds(expires_in);
  }
  tokenCache tc{.access_token = token,
                .expiry = base::FormatRFC3339Nano(std::chrono::system_clock::now() + lifetime)};
  base::Result<std::string> data = base::json::Marshal(tc);
  if (!data.ok()) return data.error();
  return writeFileMode(path, *data, 0600);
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
  if (base::Error err = base::CheckRequest(req)) {
    return base::Errorf("oauth_pkce: token request: {}", base::W{err});
  }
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

base::Result<tokenResponse> runBrowserAuthFlow(const base::Context& ctx, const ProviderConfig& cfg,
                                               const BrowserOpener& opener) {
  base::Result<pkcePair> pkce = newPKCEPair();
  if (!pkce.ok()) return base::Errorf("oauth_pkce: generating PKCE: {}", base::W{pkce.error()});
  base::Result<std::string> state = randomURLSafe(16);
  if (!state.ok()) return base::Errorf("oauth_pkce: generating state: {}", base::W{state.error()});

  callbackSlot slot;  // outlives the server, whose handlers reach it
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    return base::Errorf("oauth_pkce: binding callback listener: {}",
                        base::W{base::Error::New("listen tcp 127.0.0.1:0: bind failed")});
  }
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", port);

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

  const std::string& want_state = *state;
  server.Get("/callback", [&slot, &want_state](const httplib::Request& req, httplib::Response& resp) {
    std::string code = req.get_param_value("code");
    std::string got_state = req.get_param_value("state");
    std::string err_text = req.get_param_value("error_description");
    if (err_text.empty()) err_text = req.get_param_value("error");
    if (!code.empty() && got_state == want_state) {
      resp.status = 200;
      resp.set_content(
          "<html><body><h2>Login complete \xE2\x80\x94 you can close this window.</h2>"
          "<script>window.close();</script></body></html>",
          "text/html");
      slot.Offer({.code = code});
      return;
    }
    if (err_text.empty()) err_text = "state mismatch";
    resp.status = 400;
    resp.set_content("<html><body><h2>Login failed: " + htmlEscape(err_text) + "</h2></body></html>",
                     "text/html");
    slot.Offer({.err = base::Error::New("OAuth callback error: " + err_text)});
  });

  std::atomic<bool> closing{false};
  std::atomic<bool> finished{false};
  std::jthread serve([&server, &closing, &finished] {
    if (!server.listen_after_bind() && !closing) {
      base::DefaultLogger().Warn("callback server stopped unexpectedly",
                                 {{"err", base::Error::New("accept loop failed")}});
    }
    finished = true;
  });
  // stop() only takes effect once the accept loop runs.
  while (!server.is_running() && !finished) std::this_thread::yield();
  auto shutdown = [&] {
    closing = true;
    server.stop();
    if (serve.joinable()) serve.join();
  };

  base::DefaultLogger().Debug("opening browser for OAuth login", {{"provider", cfg.id}});
  base::Error open_err = opener ? opener(auth_url) : openWithPlatform(auth_url);
  if (open_err) std::fprintf(stderr, "Could not open browser. Visit:\n  %s\n", auth_url.c_str());

  auto [wait_ctx, cancel] = base::WithTimeout(ctx, oauthDefaultTimeout);
  std::optional<callbackResult> got;
  {
    std::unique_lock lock(slot.mu);
    if (wait_ctx.Wait(slot.cv, lock, [&] { return slot.result.has_value(); })) got = slot.result;
  }
  shutdown();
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

std::string cacheDir(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (std::optional<std::string> dir = userConfigDir()) return base::Join(*dir, "oauth");
  const char* tmp = std::getenv("TMPDIR");
  std::string root = tmp && *tmp ? tmp : "/tmp";
  return base::Join(root, "vantry", "oauth");
}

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
  std::string dir = cacheDir(cache_dir);
  std::string path = cacheFilePath(dir, cfg);
  if (std::optional<cachedToken> cached = loadCachedToken(path)) {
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
  if (base::Error err = saveCachedToken(dir, path, tr->access_token, tr->expires_in)) {
    base::DefaultLogger().Warn("could not cache OAuth token", {{"provider", cfg.id}, {"err", err}});
  }
  return AuthResult{.token = tr->access_token};
}

}  // namespace vantry::runtime
