/*
 * Drives OAuthPKCEResolver::Resolve through whole sign-ins against a fake identity provider on the
 * loopback interface, and checks the cache and PKCE helpers directly. In the sign-in tests the
 * resolver hands its authorization URL to an opener function that plays the browser: it fetches
 * /authorize, follows the redirect to the resolver's callback server and keeps the page it gets,
 * after which the resolver posts to the token endpoint. The provider numbers its tokens by
 * authorization, so "tok-1" means one sign-in took place and a repeated number means the cache
 * answered. Provider modes and scripted replies are set before Resolve is called, and what the
 * handlers recorded is read after it returns.
 */
#include "vantry/runtime/oauth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/path.h"
#include "base/testsupport/temp.h"
#include "vantry/runtime/cache_file.h"
#include "vantry/runtime/runtime_internal.h"

namespace vantry::runtime {
namespace {

using base::testsupport::TempDir;

// A fake identity provider on 127.0.0.1: "/authorize" redirects the browser
// back to the client's redirect URI as the mode says, "/token" checks the PKCE
// verifier against the challenge it saw and answers with a token (or the
// scripted reply).
class FakeIdP {
 public:
  // The query that /authorize sends back: a code with the true state, the true state alone, an
  // error with the true state, or a code with a state the client did not issue.
  enum class Mode { kOK, kNoCode, kError, kWrongState };

  FakeIdP() {
    srv_.Get("/authorize", [this](const httplib::Request& req, httplib::Response& resp) {
      // httplib runs handlers on its own threads, so what they record is written under mu_.
      std::lock_guard lock(mu_);
      authorize_target_ = req.target;
      challenge_ = req.get_param_value("code_challenge");
      state_ = req.get_param_value("state");
      redirect_uri_ = req.get_param_value("redirect_uri");
      client_id_ = req.get_param_value("client_id");
      // A marker rather than an empty string, so that an absent parameter differs from one sent
      // empty.
      idp_ = req.has_param("idp") ? req.get_param_value("idp") : "<none>";
      ++authorizations_;
      std::string q;
      switch (mode_) {
        case Mode::kOK: q = "code=code-" + std::to_string(authorizations_) + "&state=" + state_; break;
        case Mode::kNoCode: q = "state=" + state_; break;
        // The description is the percent-encoded form of "<b>no</b>", markup that shows whether
        // the callback page escapes what it displays.
        case Mode::kError: q = "error=access_denied&error_description=%3Cb%3Eno%3C%2Fb%3E&state=" + state_; break;
        case Mode::kWrongState: q = "code=c&state=forged"; break;
      }
      resp.set_redirect(redirect_uri_ + "?" + q);
    });
    srv_.Post("/token", [this](const httplib::Request& req, httplib::Response& resp) {
      std::lock_guard lock(mu_);
      // The request is recorded before the reply is chosen, so a test can inspect it even when the
      // scripted reply is a failure.
      token_body_ = req.body;
      token_auth_ = req.get_header_value("Authorization");
      token_client_id_ = req.has_param("client_id") ? req.get_param_value("client_id") : "<none>";
      // All three must hold: the verifier hashes to the challenge seen at /authorize, the redirect
      // URI is the same one again, and the grant type is the code grant. The result is recorded
      // instead of changing the reply, so tests have to check verifier_ok_ themselves.
      verifier_ok_ = pkceChallenge(req.get_param_value("code_verifier")) == challenge_ &&
                     req.get_param_value("redirect_uri") == redirect_uri_ &&
                     req.get_param_value("grant_type") == "authorization_code";
      // Status 0 means that no reply was scripted, and the normal token follows.
      if (token_status_ != 0) {
        resp.status = token_status_;
        resp.set_content(token_reply_, "application/json");
        return;
      }
      resp.set_content(R"({"access_token":"tok-)" + std::to_string(authorizations_) +
                           R"(","token_type":"Bearer","expires_in":)" + std::to_string(expires_in_) + "}",
                       "application/json");
    });
    // A 307 keeps the method and the body, so a client that followed it would deliver the code and
    // the verifier to /token and leave a trace in token_body_.
    srv_.Post("/moved-token", [](const httplib::Request&, httplib::Response& resp) {
      resp.status = 307;
      resp.set_header("Location", "/token");
    });
    // Binding happens here and not on the server thread, so port_ is known before provider() can
    // build URLs from it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // The constructor returns once the server reports that it is running; a test can use the
    // provider at once, and stop() in the destructor meets a running server.
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~FakeIdP() {
    // The listening loop does not watch the jthread's stop token, so the server has to be stopped
    // first or the join would not end.
    srv_.stop();
    thread_.join();
  }

  // Each call yields a fresh configuration, which a test may alter before it calls Resolve.
  ProviderConfig provider(std::string client_id = "client-1") const {
    std::string root = "http://127.0.0.1:" + std::to_string(port_);
    return ProviderConfig{.id = "p",
                          .auth = {.type = "oauth_pkce",
                                   .authorize_url = root + "/authorize",
                                   .token_url = root + "/token",
                                   .client_id = std::move(client_id)}};
  }

  // A browser that follows the authorize URL to the callback.
  BrowserOpener browser() {
    // The opener captures this object, which therefore has to outlive the resolver's use of it. It
    // returns after the callback page has arrived, or with the transport error.
    return [this](const std::string& url) -> base::Error {
      opened_ = url;
      base::HttpClient client({.follow_redirects = true});
      auto resp = client.Do(base::Context::Background(), {.url = url});
      if (!resp.ok()) return resp.error();
      // Taken after the request, not around it: the /authorize handler locks mu_ too, and holding
      // it here would leave both sides waiting.
      std::lock_guard lock(mu_);
      page_status_ = resp->status;
      page_ = resp->body;
      page_type_ = resp->Header("Content-Type");
      page_connection_ = resp->Header("Connection");
      return {};
    };
  }

  // The setters take no lock, so call them before a sign-in starts.
  void set_mode(Mode m) { mode_ = m; }
  void set_token_reply(int status, std::string body) {
    token_status_ = status;
    token_reply_ = std::move(body);
  }
  void set_expires_in(int s) { expires_in_ = s; }

  // Held by the /authorize and /token handlers while they run. A test that holds it to read the
  // records must release it before it starts another sign-in.
  std::mutex mu_;
  httplib::Server srv_;
  std::jthread thread_;
  int port_ = 0;
  Mode mode_ = Mode::kOK;
  int token_status_ = 0;
  std::string token_reply_;
  int expires_in_ = 3600;
  int authorizations_ = 0;
  std::string opened_, authorize_target_, challenge_, state_, redirect_uri_, client_id_, idp_;
  std::string token_body_, token_auth_, token_client_id_;
  bool verifier_ok_ = false;
  int page_status_ = 0;
  std::string page_, page_type_, page_connection_;
};

// Sets or (nullopt) unsets environment variables for one scope.
class ScopedEnv {
 public:
  // Each name may be listed once: restoring runs in list order, so a second entry would put back
  // the value that the first one had set.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied, because the pointer from getenv may not survive a later setenv or
      // unsetenv of that name.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  // Restores what was saved whatever the test did in between, including further unsetenv calls on
  // the listed names.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes a file with exactly `mode`.
void plant(const std::string& path, std::string_view content, mode_t mode) {
  ASSERT_FALSE(base::testsupport::WriteFile(path, content));
  // chmod sets the mode after creation because the umask could have removed bits from it. A failed
  // ASSERT in here leaves this helper, not the calling test.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The far expiry makes this token usable on its content alone. If a test gets "planted" back, the
// resolver accepted a file that it had to refuse on ownership, mode or type.
const char kPlantedToken[] = R"({"access_token":"planted","expiry":"2999-01-01T00:00:00Z"})";

// The port of the redirect URI inside an authorization URL.
int callbackPort(const std::string& url) {
  // The key is percent-encoded because the redirect URI is itself a query value. In
  // "...127.0.0.1%3A40123%2Fcallback" atoi starts after "%3A" and stops at the next "%", giving
  // 40123; without the key the result is 0.
  const std::string key = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
  std::size_t at = url.find(key);
  if (at == std::string::npos) return 0;
  return std::atoi(url.c_str() + at + key.size());
}

mode_t modeOf(const std::string& path) {
  // Zeroed, so a failed stat yields mode 0 besides the recorded failure. stat follows links; a
  // test that must notice a link uses lstat instead.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

struct cacheContent {
  std::string access_token;
  std::string expiry;
};
base::Error FromJSON(const base::json::Value& v, cacheContent& c) {
  return base::json::DecodeObject(v, "tokenCache", {{"access_token", c.access_token}, {"expiry", c.expiry}});
}

TEST(OAuthTest, SignInCachesTheTokenAndSignsInAgainAfterExpiry) {
  FakeIdP idp;
  TempDir dir;
  // Neither level exists yet, so the resolver has to create both.
  std::string cache_dir = dir.path() + "/cache/oauth";
  OAuthPKCEResolver r(cache_dir, idp.browser());
  ProviderConfig cfg = idp.provider();
  // The spaces must be trimmed: the assertions below expect "corp" both as a parameter and inside
  // the raw target.
  cfg.auth.idp = "  corp  ";
  base::Context ctx = base::Context::Background();

  auto first = r.Resolve(ctx, cfg);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->token, "tok-1");
  EXPECT_TRUE(first->headers.empty());
  {
    // The scope ends the lock before the later sign-ins, whose handlers need it.
    std::lock_guard lock(idp.mu_);
    EXPECT_TRUE(idp.verifier_ok_);
    EXPECT_EQ(idp.client_id_, "client-1");
    EXPECT_EQ(idp.idp_, "corp");
    // 22 characters is the length of 16 bytes in unpadded base64url, and 43 that of the 32 bytes
    // of a SHA-256 digest.
    EXPECT_EQ(idp.state_.size(), 22u);
    EXPECT_EQ(idp.challenge_.size(), 43u);
    EXPECT_TRUE(idp.redirect_uri_.starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(idp.redirect_uri_.ends_with("/callback"));
    // Parameters in ascending order of their names.
    EXPECT_TRUE(idp.authorize_target_.starts_with("/authorize?client_id=client-1&code_challenge="))
        << idp.authorize_target_;
    EXPECT_NE(idp.authorize_target_.find("&code_challenge_method=S256&idp=corp&redirect_uri=http%3A%2F%2F127.0.0.1%3A"),
              std::string::npos);
    EXPECT_NE(idp.authorize_target_.find("%2Fcallback&response_type=code&state="), std::string::npos);
    // By default the client id travels in the form body and no Authorization header is sent.
    EXPECT_EQ(idp.token_client_id_, "client-1");
    EXPECT_EQ(idp.token_auth_, "");
    EXPECT_EQ(idp.page_status_, 200);
    EXPECT_EQ(idp.page_type_, "text/html");
    EXPECT_EQ(idp.page_connection_, "close");  // one request per connection
    EXPECT_NE(idp.page_.find("Login complete"), std::string::npos);
    // The page stays in the browser, so the token must not be on it.
    EXPECT_EQ(idp.page_.find("tok-1"), std::string::npos);
  }

  std::string path = cacheFilePath(cache_dir, cfg);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(cache_dir), 0700u);
  cacheContent cached;
  ASSERT_FALSE(base::json::Unmarshal(*base::ReadFile(path), cached));
  EXPECT_EQ(cached.access_token, "tok-1");
  auto expiry = parseRFC3339(cached.expiry);
  ASSERT_TRUE(expiry);
  // The endpoint's lifetime (an hour) bounds the cached expiry, not 23 hours.
  EXPECT_LE(*expiry - std::chrono::system_clock::now(), std::chrono::hours(1));
  // The two bounds allow the cached expiry to fall less than a minute short of the hour that the
  // endpoint granted.
  EXPECT_GT(*expiry - std::chrono::system_clock::now(), std::chrono::minutes(59));

  // Cached: no second sign-in.
  auto second = r.Resolve(ctx, cfg);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->token, "tok-1");
  EXPECT_EQ(idp.authorizations_, 1);

  // Expired, empty or unreadable caches each lead to a new sign-in.
  const std::string stale[] = {
      R"({"access_token":"old","expiry":"2001-02-03T04:05:06.5+01:00"})",
      R"({"access_token":"","expiry":"2999-01-01T00:00:00Z"})",
      "not json",
  };
  // One sign-in has happened so far, so the three contents must give tok-2, tok-3 and tok-4. The
  // first also has a fraction and an offset in its expiry, which make it 03:05:06.5 UTC.
  int n = 1;
  for (const std::string& content : stale) {
    SCOPED_TRACE(content);
    // With mode 0600 the file passes the privacy checks, so its content is what causes the new
    // sign-in.
    plant(path, content, 0600);
    auto again = r.Resolve(ctx, cfg);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->token, "tok-" + std::to_string(++n));
    EXPECT_EQ(modeOf(path), 0600u);
  }
}

TEST(OAuthTest, LongLifetimesAreCappedAt23Hours) {
  FakeIdP idp;
  // Seven days are 604800 seconds, or 168 hours, well beyond the cap.
  idp.set_expires_in(7 * 24 * 3600);
  TempDir dir;
  OAuthPKCEResolver r(dir.path(), idp.browser());
  ProviderConfig cfg = idp.provider();
  ASSERT_TRUE(r.Resolve(base::Context::Background(), cfg).ok());
  cacheContent cached;
  ASSERT_FALSE(base::json::Unmarshal(*base::ReadFile(cacheFilePath(dir.path(), cfg)), cached));
  auto left = *parseRFC3339(cached.expiry) - std::chrono::system_clock::now();
  EXPECT_LE(left, std::chrono::hours(23));
  // The lower bound shows that the long lifetime was shortened to the cap and not replaced by some
  // much smaller default.
  EXPECT_GT(left, std::chrono::hours(22));
}

TEST(OAuthTest, RequiredSettingsAreCheckedFirstAndInOrder) {
  // Neither the directory nor the opener may come into play: a missing setting has to end Resolve
  // before any sign-in begins.
  OAuthPKCEResolver r("/nonexistent/never-created", [](const std::string&) -> base::Error {
    ADD_FAILURE() << "no sign-in expected";
    return {};
  });
  struct Case {
    AuthConfig auth;
    const char* err;
  };
  // The second case lacks both token_url and client_id and expects token_url to be named, which
  // fixes the order of the checks.
  const Case cases[] = {
      {{.token_url = "t", .client_id = "c"}, "oauth_pkce: authorize_url is required for provider \"p\""},
      {{.authorize_url = "a"}, "oauth_pkce: token_url is required for provider \"p\""},
      {{.authorize_url = "a", .token_url = "t"}, "oauth_pkce: client_id is required for provider \"p\""},
  };
  for (const Case& c : cases) {
    auto res = r.Resolve(base::Context::Background(), {.id = "p", .auth = c.auth});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.err);
  }
}

TEST(OAuthTest, CallbackFailures) {
  struct Case {
    FakeIdP::Mode mode;
    const char* err;
    const char* page;
  };
  // A true state without a code gives the same text as a forged state. With an error, the
  // description is reported in place of the code "access_denied", raw in the error text but
  // escaped on the page.
  const Case cases[] = {
      {FakeIdP::Mode::kNoCode, "OAuth callback error: state mismatch", "Login failed: state mismatch"},
      {FakeIdP::Mode::kError, "OAuth callback error: <b>no</b>", "Login failed: &lt;b&gt;no&lt;/b&gt;"},
      {FakeIdP::Mode::kWrongState, "OAuth callback error: state mismatch", "Login failed: state mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    FakeIdP idp;
    idp.set_mode(c.mode);
    TempDir dir;
    BrowserOpener follow = idp.browser();
    // After the failing redirect a correct one arrives too; only the first counts.
    OAuthPKCEResolver r(dir.path(), [&](const std::string& url) {
      base::Error err = follow(url);
      std::string state, redirect;
      {
        // The late request carries the true state and a code, so it would succeed if it were
        // judged on its own. The expected error and the empty token body show that the first
        // callback has already settled the outcome.
        std::lock_guard lock(idp.mu_);
        state = idp.state_;
        redirect = idp.redirect_uri_;
      }
      base::HttpClient client;
      (void)client.Do(base::Context::Background(), {.url = redirect + "?code=late&state=" + state});
      return err;
    });
    auto res = r.Resolve(base::Context::Background(), idp.provider());
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.err);
    std::lock_guard lock(idp.mu_);
    EXPECT_EQ(idp.page_status_, 400);
    EXPECT_NE(idp.page_.find(c.page), std::string::npos) << idp.page_;
    EXPECT_EQ(idp.token_body_, "");  // no exchange
  }
}

TEST(OAuthTest, TokenExchangeFailures) {
  struct Case {
    int status;
    std::string body;
    std::string err;
  };
  // The reply's content decides the error, not its status: the 500 is reported as undecodable
  // JSON, and a 200 without an access_token still fails.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"bad code"})",
       "oauth_pkce: token exchange returned invalid_grant: bad code"},
      {500, "internal trouble", "oauth_pkce: decoding token response: invalid character 'i' looking for beginning of value"},
      {200, R"({"token_type":"Bearer"})", "oauth_pkce: token exchange returned no access_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeIdP idp;
    idp.set_token_reply(c.status, c.body);
    TempDir dir;
    OAuthPKCEResolver r(dir.path(), idp.browser());
    ProviderConfig cfg = idp.provider();
    auto res = r.Resolve(base::Context::Background(), cfg);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.err);
    EXPECT_FALSE(base::ReadFile(cacheFilePath(dir.path(), cfg)).ok());  // nothing cached
  }
}

TEST(OAuthTest, ATokenURLThatCannotBeSentFailsTheExchange) {
  FakeIdP idp;
  TempDir dir;
  OAuthPKCEResolver r(dir.path(), idp.browser());
  ProviderConfig cfg = idp.provider();
  // The browser part still succeeds, as authorize_url is unchanged; the failure arises when the
  // exchange is about to be sent.
  cfg.auth.token_url = "ftp://127.0.0.1/token";
  auto res = r.Resolve(base::Context::Background(), cfg);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(),
            "oauth_pkce: token exchange: Post \"ftp://127.0.0.1/token\": unsupported protocol scheme \"ftp\"");
}

TEST(OAuthTest, BasicClientAuthentication) {
  FakeIdP idp;
  TempDir dir;
  OAuthPKCEResolver r(dir.path(), idp.browser());
  ProviderConfig cfg = idp.provider("client-9");
  cfg.auth.token_auth_method = "basic";
  ASSERT_TRUE(r.Resolve(base::Context::Background(), cfg).ok());
  std::lock_guard lock(idp.mu_);
  // The id moves from the form into the header, with an empty password after the colon, and is not
  // sent in both places.
  EXPECT_EQ(idp.token_client_id_, "<none>");
  EXPECT_EQ(idp.token_auth_, "Basic Y2xpZW50LTk6");  // "client-9:"
  EXPECT_TRUE(idp.verifier_ok_);
}

// An opener that reports failure or throws: the URL is printed and the
// sign-in goes on waiting.
TEST(OAuthTest, AFailingOpenerPrintsTheURLAndKeepsWaiting) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "returns an error");
    FakeIdP idp;
    TempDir dir;
    BrowserOpener follow = idp.browser();
    // The user opens the printed URL by hand; here the same step runs before the opener fails.
    OAuthPKCEResolver r(dir.path(), [&](const std::string& url) -> base::Error {
      (void)follow(url);
      // Both ways of failing come after the callback has been delivered, so the wait that follows
      // can end at once with the code.
      if (throws) throw std::runtime_error("no display");
      return base::Error::New("no browser");
    });
    ::testing::internal::CaptureStderr();
    auto res = r.Resolve(base::Context::Background(), idp.provider());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->token, "tok-1");
    // Compared as a whole, so nothing else, such as a token or the exception's text, may reach
    // stderr.
    EXPECT_EQ(err, "Could not open browser. Visit:\n  " + idp.opened_ + "\n");
  }
}

TEST(OAuthTest, AnEndedContextEndsTheWait) {
  FakeIdP idp;
  TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  OAuthPKCEResolver r(dir.path(), [&, cancel = cancel](const std::string&) -> base::Error {
    // Ends the context without any callback having arrived, so the wait has nothing else to finish
    // it.
    cancel();
    return {};
  });
  auto res = r.Resolve(ctx, idp.provider());
  ASSERT_FALSE(res.ok());
  // The text gives the configured limit of five minutes, not the time that really passed.
  EXPECT_EQ(res.error().message(), "oauth_pkce: login timed out (waited 5m0s)");
}

TEST(OAuthTest, AuthorizeURLWithAQueryGetsAnAmpersand) {
  FakeIdP idp;
  TempDir dir;
  OAuthPKCEResolver r(dir.path(), idp.browser());
  ProviderConfig cfg = idp.provider();
  // The outer spaces must be trimmed, and since the URL already has a "?" the first added
  // parameter is joined with "&".
  cfg.auth.authorize_url = "  " + cfg.auth.authorize_url + "?tenant=t1  ";
  ASSERT_TRUE(r.Resolve(base::Context::Background(), cfg).ok());
  EXPECT_NE(idp.opened_.find("/authorize?tenant=t1&client_id=client-1&"), std::string::npos) << idp.opened_;
}

TEST(OAuthTest, CacheLocation) {
  ProviderConfig cfg{.id = "p",
                     .auth = {.authorize_url = "https://idp.test/authorize",
                              .token_url = "https://idp.test/token",
                              .client_id = "client-1"}};
  // Pins the file name for these settings: if the derivation changed, tokens already cached would
  // no longer be found.
  EXPECT_EQ(cacheFilePath("/c", cfg), "/c/92f6f7afd430e652551c49a8eedc90e4.json");
  ProviderConfig other = cfg;
  other.auth.client_id = "client-2";
  EXPECT_NE(cacheFilePath("/c", other), cacheFilePath("/c", cfg));

  EXPECT_EQ(cacheDir("/explicit"), "/explicit");
  // Each step below removes the variable that decided the previous result, walking down the
  // fallbacks: XDG_CONFIG_HOME, HOME, TMPDIR, then /tmp. The destructor puts all three back.
  ScopedEnv env({{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}, {"TMPDIR", "/scratch"}});
  EXPECT_EQ(cacheDir(""), "/xdg/oauth");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(cacheDir(""), "/home/u/.config/oauth");
  unsetenv("HOME");
  // The shared temporary directory gets a directory of the user's own.
  std::string user = "vantry-" + std::to_string(geteuid());
  EXPECT_EQ(cacheDir(""), "/scratch/" + user + "/oauth");
  unsetenv("TMPDIR");
  EXPECT_EQ(cacheDir(""), "/tmp/" + user + "/oauth");
}

TEST(OAuthTest, ATokenEndpointRedirectIsNotFollowed) {
  FakeIdP idp;
  TempDir dir;
  OAuthPKCEResolver r(dir.path(), idp.browser());
  ProviderConfig cfg = idp.provider();
  // Replaces the last "/token", six characters long, and keeps the host and port.
  cfg.auth.token_url.replace(cfg.auth.token_url.rfind("/token"), 6, "/moved-token");
  auto res = r.Resolve(base::Context::Background(), cfg);
  ASSERT_FALSE(res.ok());
  // The 307 itself is taken as the reply, and its empty body is what fails to decode.
  EXPECT_EQ(res.error().message(), "oauth_pkce: decoding token response: unexpected end of JSON input");
  std::lock_guard lock(idp.mu_);
  EXPECT_EQ(idp.token_body_, "");  // the code and verifier went nowhere else
}

// A local client that trickles a request one byte at a time must not keep the
// sign-in past its end: the call returns while the client is still sending.
TEST(OAuthTest, ASlowClientDoesNotHoldTheSignInPastItsEnd) {
  FakeIdP idp;
  TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Guards the two flags below. These objects are declared before the thread, so they are
  // destroyed after it has been joined.
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  bool exhausted = false;  // the slow client sent all it had
  std::jthread slow;
  OAuthPKCEResolver r(dir.path(), [&, cancel = cancel](const std::string& url) -> base::Error {
    int port = callbackPort(url);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Until the thread starts, the opener owns the socket and closes it on failure; afterwards the
    // thread does.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return base::Error::New("connect failed");
    }
    slow = std::jthread([&, fd] {
      // The text has 20 + 2000 = 2020 bytes and no line end. At 10 ms a byte it lasts about 20
      // seconds, long enough to tell a prompt return from one that waited for the client.
      const std::string request = "GET /callback?state=" + std::string(2000, 'x');
      std::unique_lock lock(mu);
      std::size_t i = 0;
      for (; i < request.size() && !returned; ++i) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
        // SIGPIPE could end the test process.
        if (send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) break;  // dropped by the server
        // The wait releases mu between bytes, so the test can set the flag, and ends early once it
        // is set.
        cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return returned; });
      }
      exhausted = i == request.size();
      close(fd);
    });
    // Connections are accepted in order: once a later one is answered, the
    // slow one is in the server's hands.
    base::HttpClient client;
    auto resp = client.Do(base::Context::Background(),
                          {.url = "http://127.0.0.1:" + std::to_string(port) + "/elsewhere"});
    if (!resp.ok()) return resp.error();
    // A 404 also shows that a request for another path is answered without settling the sign-in.
    if (resp->status != 404) return base::Error::New("unexpected status " + std::to_string(resp->status));
    cancel();
    return {};
  });
  auto res = r.Resolve(ctx, idp.provider());
  {
    // The flag is read before the slow client is told to stop, so it shows how far the client had
    // come when Resolve returned.
    std::lock_guard lock(mu);
    EXPECT_FALSE(exhausted) << "the sign-in waited for the slow client";
    returned = true;
  }
  // Comes before the ASSERT below, which may leave the test: the thread's join should find it
  // already told to stop.
  cv.notify_all();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "oauth_pkce: login timed out (waited 5m0s)");
}

// Another local user may have made the fallback directory first: it is
// neither read from nor written to.
TEST(OAuthTest, AFallbackDirectoryOfAnotherUserIsRefused) {
  struct Case {
    const char* name;
    mode_t root_mode;
    mode_t dir_mode;  // 0: not made
    bool other_owner;
  };
  std::vector<Case> cases = {
      {"world-writable per-user directory", 0777, 0, false},
      {"world-writable cache directory holding a token", 0700, 0777, false},
      {"group-writable cache directory holding a token", 0700, 0770, false},
  };
  // Giving files away with chown needs root. These modes grant others no write access, so
  // ownership is the one ground for refusal, and root's own rights would let it read the files
  // anyway.
  if (geteuid() == 0) cases.push_back({"directories of another user", 0755, 0700, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdP idp;
    TempDir tmp;
    // Without either configuration variable the cache falls back to the temporary directory, here
    // a private one.
    ScopedEnv env({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}, {"TMPDIR", tmp.path()}});
    std::string dir = cacheDir("");
    std::string root = base::Dir(dir);
    // Checked before the mode and owner changes below, so that they touch nothing outside the
    // test's own directory.
    ASSERT_TRUE(root.starts_with(tmp.path() + "/")) << dir;
    ProviderConfig cfg = idp.provider();
    std::string path = cacheFilePath(dir, cfg);
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    // mkdir applies the umask, which could clear the very write bits that the case is about; chmod
    // sets them exactly.
    ASSERT_EQ(chmod(root.c_str(), c.root_mode), 0);
    if (c.dir_mode != 0) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
      plant(path, kPlantedToken, 0600);
    }
    if (c.other_owner) {
      for (const std::string& p : {root, dir, path}) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0) << p;
    }

    OAuthPKCEResolver r("", idp.browser());
    ::testing::internal::CaptureStderr();
    auto res = r.Resolve(base::Context::Background(), cfg);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(res.ok()) << res.error().message();
    // A refused cache costs the user a sign-in and a warning, not the token: Resolve still
    // succeeds.
    EXPECT_EQ(res->token, "tok-1");
    EXPECT_NE(log.find("could not cache OAuth token"), std::string::npos) << log;
    base::Result<std::string> left = base::ReadFile(path);
    if (c.dir_mode == 0) {
      // The per-user directory exists here, so a missing file shows that nothing was written below
      // it.
      EXPECT_FALSE(left.ok());
    } else {
      EXPECT_EQ(*left, kPlantedToken);
    }
  }
}

// Cache files the user's own sign-in did not write are ignored and replaced,
// never followed.
TEST(OAuthTest, ACacheFileNotPrivateToTheUserIsIgnored) {
  struct Case {
    const char* name;
    // The lambdas below call the free function plant; this member of the same name is not in scope
    // inside them.
    std::function<void(const std::string& path, const std::string& elsewhere)> plant;
  };
  std::vector<Case> cases = {
      {"readable by others", [](const std::string& path, const std::string&) { plant(path, kPlantedToken, 0644); }},
      {"readable by the group", [](const std::string& path, const std::string&) { plant(path, kPlantedToken, 0640); }},
      {"a link to a token elsewhere",
       [](const std::string& path, const std::string& elsewhere) {
         plant(elsewhere, kPlantedToken, 0600);
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       }},
      {"a link to a file not yet made",
       [](const std::string& path, const std::string& elsewhere) {
         // The link dangles: creating the cache file through it would make a file at the link's
         // target.
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       }},
  };
  if (geteuid() == 0) {
    cases.push_back({"owned by another user", [](const std::string& path, const std::string&) {
                       plant(path, kPlantedToken, 0600);
                       ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdP idp;
    TempDir dir, other;
    ProviderConfig cfg = idp.provider();
    std::string path = cacheFilePath(dir.path(), cfg);
    std::string elsewhere = other.path() + "/token.json";
    c.plant(path, elsewhere);
    // Read after planting. Where nothing exists at the target, this result is an error and the
    // later read must be one as well.
    base::Result<std::string> before = base::ReadFile(elsewhere);

    OAuthPKCEResolver r(dir.path(), idp.browser());
    auto res = r.Resolve(base::Context::Background(), cfg);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->token, "tok-1");

    struct stat st {};
    // lstat looks at the path itself, so a link left in place would fail the regular-file check
    // even if its target were in order.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    cacheContent cached;
    ASSERT_FALSE(base::json::Unmarshal(*base::ReadFile(path), cached));
    EXPECT_EQ(cached.access_token, "tok-1");
    base::Result<std::string> after = base::ReadFile(elsewhere);  // a link's target is untouched
    EXPECT_EQ(after.ok(), before.ok());
    if (before.ok() && after.ok()) {
      EXPECT_EQ(*after, *before);
    }
  }
}

TEST(OAuthTest, PKCEAndTimeHelpers) {
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mJ0kzyFMW8mcyNzR8m0dXmXHuRc"), "_1cBvliSqyzPGi3rM1XkA-jHueaNdiunSTBp2Q9nu0s");
  auto pair = newPKCEPair();
  ASSERT_TRUE(pair.ok());
  // RFC 7636 asks for 43 to 128 characters from a limited set, so this length is the shortest
  // allowed.
  EXPECT_EQ(pair->verifier.size(), 43u);
  EXPECT_EQ(pair->challenge, pkceChallenge(pair->verifier));
  EXPECT_EQ(pair->verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // 20:30:09 at +01:00 is 19:30:09 UTC, that is 1797535809 seconds after the epoch. All nine
  // fractional digits must survive, and the "Z" form must give the same instant.
  auto t = parseRFC3339("2026-12-17T20:30:09.123456789+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(),
            1797535809123456789LL);
  EXPECT_EQ(parseRFC3339("2026-12-17T19:30:09.123456789Z"), t);
  // In turn: empty, a date alone, no zone, a point without digits, and a thirteenth month.
  for (const char* bad : {"", "2026-12-17", "2026-12-17T20:30:09", "2026-12-17T20:30:09.Z", "2026-13-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRFC3339(bad));
  }
}

}  // namespace
}  // namespace vantry::runtime
