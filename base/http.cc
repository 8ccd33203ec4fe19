/*
 * Sends HTTP requests through a libcurl opened at run time, hands back replies whole or as a
 * stream, and builds escaped URLs, redacted URLs and multipart bodies. A request passes
 * CheckRequest, which also loads the library; StartTransfer then creates a Transfer that takes a
 * pair of curl handles from its client, and Pump drives curl until a caller's condition holds.
 * During that, curl calls back into the same object with header lines and body bytes, which the
 * read methods drain from one buffer. Close detaches the handles and pools them if the transfer
 * ended cleanly.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <utility>

namespace base {
namespace {

// Below this much unread data a paused transfer is resumed; at it, paused.
constexpr std::size_t kHighWater = 64 * 1024;
// Limit per client, not per process; a pair given back when eight are already idle is freed with
// its connections.
constexpr std::size_t kMaxIdleHandles = 8;
// Origins and option sets the process-wide pool keeps clients for; past that,
// a caller gets a client of its own.
constexpr std::size_t kMaxSharedClients = 64;
// When the limit is passed, curl ends the transfer with CURLE_TOO_MANY_REDIRECTS, which DoneError
// turns into ErrTooManyRedirects.
constexpr long kMaxRedirects = 10;

// The libcurl entry points used here. The library and its dependencies (TLS,
// compression, name resolution, authentication) are loaded on the first HTTP
// call rather than at start: a process that never makes one, or not yet, does
// not map them.
#define OSTREL_CURL_FUNCTIONS(X)                                                        \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_pause) \
  X(easy_strerror) X(multi_init) X(multi_cleanup) X(multi_add_handle)                    \
  X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_wakeup)                  \
  X(multi_info_read) X(multi_strerror) X(slist_append) X(slist_free_all) X(url)          \
  X(url_cleanup) X(url_set) X(url_get) X(url_strerror) X(free)

// One pointer per listed function. decltype takes the exact type from curl.h without calling or
// referencing the function, so the program needs no link-time dependency on libcurl.
struct CurlApi {
#define OSTREL_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  OSTREL_CURL_FUNCTIONS(OSTREL_CURL_MEMBER)
#undef OSTREL_CURL_MEMBER
};

// Written once, inside GlobalInit's call_once, and read without a lock. A thread that has returned
// from GlobalInit is guaranteed to see the filled table.
CurlApi curl_api;

// Loads libcurl once and initialises it; the error when it cannot be loaded.
Error GlobalInit() {
  // The outcome is decided once per process: a failed load is kept in `failure`, and every later
  // call returns the same error without trying again.
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    // RTLD_LOCAL keeps curl's symbols out of the global scope, so they are reached through dlsym
    // alone. The library stays open for the life of the process, because the table points into it.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      failure = std::string("http: cannot load libcurl: ") + (why != nullptr ? why : "unknown error");
      return;
    }
    // Filled as a local and copied to curl_api only after all names resolved and global_init
    // succeeded, so a half-filled table is not published.
    CurlApi api;
    bool complete = true;
#define OSTREL_CURL_RESOLVE(name)                                                           \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, "curl_" #name));            \
  complete = complete && api.name != nullptr;
    OSTREL_CURL_FUNCTIONS(OSTREL_CURL_RESOLVE)
#undef OSTREL_CURL_RESOLVE
    if (!complete) {
      failure = "http: libcurl lacks an entry point this client needs";
      return;
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = "http: cannot initialise libcurl";
      return;
    }
    curl_api = api;
  });
  return failure.empty() ? Error() : Error::New(failure);
}

// The loaded entry points: only after GlobalInit succeeded (any handle exists).
const CurlApi& Curl() { return curl_api; }

// Independent of the locale, unlike tolower; bytes outside A to Z, including those of UTF-8
// sequences, pass through unchanged.
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return EqualFold(h.name, name); });
}

// RFC 7230 token characters (header names and methods).
bool IsTokenChar(unsigned char c) {
  // The range test also excludes NUL, which strchr would otherwise find as the terminator of its
  // own string.
  if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

// Headers Go's Request.Write takes from the request itself and never from its
// header map: a value there must not redirect the request or reframe its body.
bool IsFramingHeader(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Trailer");
}

// Go's httpguts.ValidHeaderFieldValue: no control character but tab.
bool IsValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < ' ' && c != '\t') || c == 0x7f;
  });
}

// Go's %q for the ASCII range; other bytes as \x escapes.
std::string Quote(std::string_view s) {
  // Example: a tab between a and b gives "a\tb" with the escape spelled out, and the byte 0x01
  // gives \x01. Control characters therefore cannot break up an error message.
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < ' ' || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Go's url.Error operation: the method with all but its first letter lowered.
std::string Op(std::string_view method) {
  // POST becomes "Post"; an empty method means GET, hence "Get".
  if (method.empty()) return "Get";
  std::string op(method);
  std::transform(op.begin() + 1, op.end(), op.begin() + 1, LowerASCII);
  return op;
}

Error URLError(const HttpRequest& req, const Error& cause) {
  return Errorf("{} {}: {}", Op(req.method), Quote(req.url_in_errors.empty() ? RedactURL(req.url) : req.url_in_errors),
                W{cause});
}

// Carriage returns and line feeds are removed only at the end, where a header line has them;
// spaces and tabs go at both ends.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// An easy handle and the multi handle that drives it. Kept together in the
// client's pool so that a later call finds the connections the multi handle
// keeps alive.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Handles() = default;
  Handles(CURLM* m, CURL* e) : multi(m), easy(e) {}
  // A move leaves the source with null handles, so exactly one object frees each pair.
  Handles(Handles&& o) noexcept : multi(std::exchange(o.multi, nullptr)), easy(std::exchange(o.easy, nullptr)) {}
  Handles& operator=(Handles&& o) noexcept {
    if (this != &o) {
      Free();
      multi = std::exchange(o.multi, nullptr);
      easy = std::exchange(o.easy, nullptr);
    }
    return *this;
  }
  ~Handles() { Free(); }
  explicit operator bool() const { return multi != nullptr && easy != nullptr; }

  // The easy handle goes first, then the multi handle, the order libcurl asks for. By then the
  // easy handle must have been removed from the multi handle, which Transfer::Close does. Nulling
  // both makes a second call, as from the destructor, do nothing.
  void Free() {
    if (easy) Curl().easy_cleanup(easy);
    if (multi) Curl().multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

}  // namespace

// State shared by a client and its transfers. A Transfer holds a shared_ptr to it, so a stream may
// outlive the HttpClient that opened it and still return its handles.
struct HttpClient::Impl {
  HttpClientOptions options;
  std::mutex mu;
  std::vector<Handles> idle;

  // Takes the pair returned last, whose connections are the most likely to be still open. Creation
  // happens outside the lock, and either handle may come back null, so the caller has to test the
  // result.
  Handles Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Handles h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return Handles(Curl().multi_init(), Curl().easy_init());
  }

  void Give(Handles h) {
    // The reset drops options that point into the finished Transfer (callbacks, error buffer,
    // header list, body) before another thread can take the pair. Live connections survive it.
    Curl().easy_reset(h.easy);
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

namespace {

// One request and its response body. The transfer advances only inside Pump,
// on the calling thread.
class Transfer final : public HttpBodyStream {
 public:
  // The client's time-out starts here, so a single deadline covers connecting, redirects, headers
  // and every later body read. A zero or negative time-out sets no deadline.
  Transfer(std::shared_ptr<HttpClient::Impl> client, const Context& ctx)
      : client_(std::move(client)), ctx_(ctx) {
    auto timeout = client_->options.timeout;
    if (timeout > Clock::duration::zero()) client_deadline_ = TimeAfter(Clock::now(), timeout);
  }
  ~Transfer() override { Close(); }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the final response's headers. Errors come
  // without the url.Error prefix. A body that is `borrowed` is sent from where
  // it is and must outlive the transfer; otherwise curl keeps a copy.
  Error Start(const HttpRequest& req, bool borrowed) {
    // On any failure from here on, the destructor's Close undoes what was set up, so the early
    // returns need no cleanup of their own.
    h_ = client_->Take();
    if (!h_) return Error::New("http: cannot create a transfer");
    if (Error e = Configure(req, borrowed)) return e;
    if (Curl().multi_add_handle(h_.multi, h_.easy) != CURLM_OK) {
      return Error::New("http: cannot start the transfer");
    }
    added_ = true;
    CURLM* multi = h_.multi;
    // Cancelling the context may happen on another thread while this one sleeps in multi_poll. The
    // callback touches nothing but the multi handle, through multi_wakeup, which curl allows from
    // any thread; Pump then sees the context's error itself.
    wake_ = ctx_.OnDone([multi] { Curl().multi_wakeup(multi); });
    if (Error e = Pump([this] { return headers_done_; })) return e;
    // Pump also returns without an error when the transfer ended, so a refused connection, for
    // example, arrives here with no headers.
    if (!headers_done_) return DoneError();
    // From now on an expired client time-out is reported as happening while reading the body, not
    // while awaiting headers.
    body_phase_ = true;
    return {};
  }

  // Holds `req` for as long as the transfer lives.
  const HttpRequest& Keep(HttpRequest req) {
    kept_ = std::move(req);
    return kept_;
  }

  int status() const override { return status_; }
  const HttpHeaders& headers() const override { return headers_; }
  std::string Header(std::string_view name) const override { return HeaderValue(headers_, name); }

  Result<std::optional<std::string>> ReadLine(std::size_t max_line) override {
    if (Error e = Usable()) return e;
    // Counts the bytes already searched for a newline, so a line arriving in many pieces is not
    // scanned again from its start.
    std::size_t scanned = 0;
    for (;;) {
      // Taken afresh in each round, because Pump may append to buf_ and move its storage.
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start + scanned, '\n', Avail() - scanned);
      if (nl != nullptr) {
        std::size_t len = static_cast<const char*>(nl) - start;
        // The limit applies to the content without its line ending: with max_line 3, "abc\r\n"
        // passes and "abcd\n" fails.
        std::size_t content = (len > 0 && start[len - 1] == '\r') ? len - 1 : len;
        if (content > max_line) return Fail(ErrLineTooLong);
        std::string line(start, content);
        Consume(len + 1);
        return std::optional<std::string>(std::move(line));
      }
      scanned = Avail();
      // One byte over the limit is tolerated if it is a carriage return, since the newline may
      // still be on its way: with max_line 3, a buffered "abc\r" waits for more.
      if (scanned > max_line && !(scanned == max_line + 1 && buf_.back() == '\r')) {
        return Fail(ErrLineTooLong);
      }
      if (done_) {
        // Complete lines buffered before a failure have been returned by now; an unfinished last
        // line gives way to the error. After a clean end it is returned as a line, and the call
        // after that yields an empty optional.
        if (result_ != CURLE_OK) return Fail(DoneError());
        if (scanned == 0) return std::optional<std::string>();
        std::string line(start, scanned);
        Consume(scanned);
        return std::optional<std::string>(std::move(line));
      }
      // Raises Cap above what is buffered. Without it, a line longer than 64 KiB would leave the
      // transfer paused at the high-water mark while this loop waited for a byte that could not
      // come.
      want_ = scanned + 1;
      if (Error e = Pump([this, scanned] { return Avail() > scanned; })) return Fail(e);
    }
  }

  Result<std::string> Read(std::size_t n) override {
    if (Error e = Usable()) return e;
    // An empty string for n above zero means the end of the body; for n of zero it says nothing
    // about the end.
    if (n == 0) return std::string();
    want_ = 1;
    if (Error e = Pump([this] { return Avail() > 0; })) return Fail(e);
    // Bytes that arrived before a failure are handed out first; the error shows once the buffer is
    // empty.
    if (Avail() == 0) {
      if (result_ != CURLE_OK) return Fail(DoneError());
      return std::string();
    }
    std::size_t take = std::min(n, Avail());
    std::string out(buf_.data() + pos_, take);
    Consume(take);
    return out;
  }

  Result<std::string> ReadAll(std::size_t limit) override {
    // Stops at `limit` bytes and gives no sign that more was left.
    std::string out;
    if (Error e = ReadUpTo(limit, out)) return e;
    return out;
  }

  std::string ReadAtMost(std::size_t limit) override {
    std::string out;
    (void)ReadUpTo(limit, out);
    return out;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // The wake-up registration is dropped first, because its callback holds the multi handle that
    // is about to be pooled or freed.
    wake_.reset();
    if (added_) Curl().multi_remove_handle(h_.multi, h_.easy);
    added_ = false;
    // curl uses the header list in place rather than copying it, so it is freed only after the
    // handle has left the multi handle.
    if (header_list_ != nullptr) Curl().slist_free_all(header_list_);
    header_list_ = nullptr;
    // A handle whose transfer ended cleanly keeps a reusable connection.
    if (h_ && done_ && result_ == CURLE_OK) client_->Give(std::move(h_));
    // Does nothing after a hand-over, since the move left h_ empty. Otherwise the pair is freed
    // along with its connection, which may hold unread data of this reply.
    h_.Free();
    buf_.clear();
    buf_.shrink_to_fit();
  }

  // Reads until the end or `limit` bytes into out; what was read stays in out
  // on error. A whole reply read into an empty `out` is handed over, not
  // copied.
  Error ReadUpTo(std::size_t limit, std::string& out) {
    if (Error e = Usable()) return e;
    // Lets the buffer grow to `limit`, so the transfer is not paused below the amount this call
    // waits for.
    want_ = limit;
    Error e = Pump([this, limit] { return Avail() >= limit; });
    std::size_t take = std::min(limit, Avail());
    // Needs an empty `out` and a buffer with nothing consumed and nothing beyond the limit; then
    // swapping the strings moves the body without copying it.
    if (out.empty() && pos_ == 0 && take == buf_.size()) {
      out.swap(buf_);
      buf_.clear();
    } else {
      out.append(buf_.data() + pos_, take);
      Consume(take);
    }
    // Checked after the bytes were moved to `out`, which is how ReadAtMost keeps the part that did
    // arrive.
    if (e) return Fail(e);
    if (take < limit && done_ && result_ != CURLE_OK) return Fail(DoneError());
    return {};
  }

 private:
  std::size_t Avail() const { return buf_.size() - pos_; }

  void Consume(std::size_t n) {
    pos_ += n;
    // Resetting pos_ when the buffer runs empty keeps its storage for reuse and lets ReadUpTo take
    // its swap path.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ >= kHighWater && pos_ * 2 >= buf_.size()) {
      // The front is cut only when at least 64 KiB and half of the buffer are consumed, so the
      // bytes moved never exceed those already read. With 200000 bytes buffered, pos_ 65536 leaves
      // it alone and pos_ 100000 cuts it.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  // A read after the context or the client's time-out ended fails even when
  // data is buffered, as a Go body whose request was cancelled.
  Error Usable() {
    if (closed_) return ErrBodyClosed;
    if (failed_) return failed_;
    if (Error e = Expired()) return Fail(e);
    return {};
  }

  Error Fail(const Error& e) {
    // Errors stick: Usable returns this one to every later read until Close, after which reads get
    // ErrBodyClosed.
    failed_ = e;
    return e;
  }

  Error Configure(const HttpRequest& req, bool borrowed) {
    CURL* c = h_.easy;
    bool ok = true;
    // After the first refused option the rest are skipped, and the single test of `ok` at the end
    // reports it. Arrays decay to pointers here, so errbuf_ is passed by address.
    auto set = [&](CURLoption opt, auto value) { ok = ok && Curl().easy_setopt(c, opt, value) == CURLE_OK; };
    errbuf_[0] = '\0';
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect never takes an https request to plain http.
    if (EqualFold(std::string_view(req.url).substr(0, 8), "https://")) {
      set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::OnData);
    set(CURLOPT_WRITEDATA, this);
    follow_ = client_->options.follow_redirects;
    set(CURLOPT_FOLLOWLOCATION, follow_ ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);

    // Loopback is never proxied, as with Go's ProxyFromEnvironment.
    std::string no_proxy = "localhost,127.0.0.1,::1";
    for (const char* var : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
        no_proxy = std::string(v) + "," + no_proxy;
        break;
      }
    }
    set(CURLOPT_NOPROXY, no_proxy.c_str());

    const std::string& m = req.method.empty() ? std::string("GET") : req.method;
    // POST, PUT and PATCH count as sending a body even when it is empty, so they go out with a
    // length of zero. Another method, GET included, sends one only if it is not empty; HEAD is
    // tested first and sends none.
    bool sends_body = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      set(borrowed ? CURLOPT_POSTFIELDS : CURLOPT_COPYPOSTFIELDS, req.body.data());
      // CURLOPT_POST selects curl's body-sending path; for other methods only the verb is
      // replaced. The body size is set before the body, because COPYPOSTFIELDS uses it to know how
      // much to copy, zero bytes included.
      if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      set(CURLOPT_HTTPGET, 1L);
      if (m != "GET") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    if (req.basic_auth) {
      set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      set(CURLOPT_USERNAME, req.basic_auth->user.c_str());
      set(CURLOPT_PASSWORD, req.basic_auth->password.c_str());
    }

    // curl's own defaults that Go does not send are removed; Go's are added.
    std::vector<std::string> lines = {"Expect:"};
    if (!HasHeader(req.headers, "Accept")) lines.emplace_back("Accept:");
    if (sends_body && !HasHeader(req.headers, "Content-Type")) lines.emplace_back("Content-Type:");
    if (!HasHeader(req.headers, "User-Agent")) set(CURLOPT_USERAGENT, "Go-http-client/1.1");
    // A caller who sets Accept-Encoding gets the body as sent; otherwise curl asks for gzip and
    // decodes it, and Promote adjusts the headers to match.
    decodes_gzip_ = !HasHeader(req.headers, "Accept-Encoding");
    if (decodes_gzip_) set(CURLOPT_ACCEPT_ENCODING, "gzip");
    for (const HttpHeader& h : req.headers) {
      if (IsFramingHeader(h.name)) continue;
      // A header with an empty value needs the semicolon form: "X-A;" sends "X-A:", whereas "X-A:"
      // would remove the header.
      lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    for (const std::string& line : lines) {
      curl_slist* next = Curl().slist_append(header_list_, line.c_str());
      // slist_append leaves the old list intact on failure, and header_list_ still holds it for
      // Close to free.
      if (next == nullptr) return Error::New("http: out of memory");
      header_list_ = next;
    }
    set(CURLOPT_HTTPHEADER, header_list_);
    if (!ok) return Error::New("http: cannot configure the transfer");
    return {};
  }

  // Advances the transfer until ready() holds or it ends; an error when the
  // context or the client's time-out ends it first.
  Error Pump(const std::function<bool()>& ready) {
    for (;;) {
      // Tested before the context and before any network work, so a condition that buffered data
      // already meets costs nothing.
      if (ready() || done_) return {};
      if (Error e = Expired()) return e;
      if (paused_ && Avail() < Cap()) {
        // Cleared before the call because easy_pause may deliver the held data at once through
        // OnData, which can set it again. The loop then starts over, as that data may already
        // satisfy ready().
        paused_ = false;
        Curl().easy_pause(h_.easy, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      CURLMcode mc = Curl().multi_perform(h_.multi, &running);
      if (mc != CURLM_OK) return Error::New(Curl().multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = Curl().multi_info_read(h_.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h_.easy) {
          done_ = true;
          result_ = msg->data.result;
          // A redirect response held back as a candidate and without a body becomes the final
          // response here. After a failure, such as too many redirects, it is not promoted and
          // Start returns the error.
          if (result_ == CURLE_OK) Promote();
        }
      }
      if (ready() || done_) return {};
      // Sleeps until a socket is active, the wake-up fires or the nearest deadline passes.
      mc = Curl().multi_poll(h_.multi, nullptr, 0, PollTimeoutMs(), nullptr);
      if (mc != CURLM_OK) return Error::New(Curl().multi_strerror(mc));
    }
  }

  // Pausing starts at 64 KiB or at what the current read needs, whichever is larger.
  std::size_t Cap() const { return std::max(kHighWater, want_); }

  int PollTimeoutMs() const {
    auto wait = std::chrono::milliseconds(10000);
    auto bound = [&](std::optional<Clock::time_point> dl) {
      if (!dl) return;
      // Rounded up, so a remaining 0.4 ms waits 1 ms instead of polling with zero in a busy loop.
      // With 3000.2 ms left on the context and 500 ms on the client, the result is 500; a passed
      // deadline gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    };
    bound(ctx_.Deadline());
    bound(client_deadline_);
    return static_cast<int>(wait.count());
  }

  Error Expired() const {
    // The context is asked first, so its own error wins when both limits have passed.
    if (Error e = ctx_.Err()) return e;
    if (client_deadline_ && Clock::now() >= *client_deadline_) {
      return Error::Wrapping(body_phase_ ? "context deadline exceeded (Client.Timeout or context "
                                           "cancellation while reading body)"
                                         : "context deadline exceeded (Client.Timeout exceeded "
                                           "while awaiting headers)",
                             {ErrDeadlineExceeded});
    }
    return {};
  }

  Error DoneError() const {
    switch (result_) {
      case CURLE_OK:
        return Error::New("http: no response");
      case CURLE_PARTIAL_FILE:
        return ErrUnexpectedEOF;
      case CURLE_TOO_MANY_REDIRECTS:
        return ErrTooManyRedirects;
      default:
        // errbuf_ holds curl's detailed message when there is one; the general text for the code
        // is the fallback.
        return Error::New(errbuf_[0] != '\0' ? std::string(errbuf_) : Curl().easy_strerror(result_));
    }
  }

  // The last complete header block becomes the response.
  void Promote() {
    // Runs once per transfer although three places call it: the end of a header block, the first
    // body bytes and a clean end. A status of zero means no usable block has been collected.
    if (headers_done_ || pending_status_ == 0) return;
    status_ = pending_status_;
    headers_ = std::move(pending_);
    pending_.clear();
    headers_done_ = true;
    if (decodes_gzip_ && EqualFold(HeaderValue(headers_, "Content-Encoding"), "gzip")) {
      // curl has decoded the body, so the encoding and the compressed length no longer describe
      // what the reader gets.
      std::erase_if(headers_, [](const HttpHeader& h) {
        return EqualFold(h.name, "Content-Encoding") || EqualFold(h.name, "Content-Length");
      });
    }
  }

  void HeaderLine(std::string_view line) {
    if (headers_done_) return;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
      // Each status line starts a new block, which discards the headers of a redirect that was
      // followed.
      pending_.clear();
      pending_status_ = 0;
      block_ended_ = false;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        // Reads at most three digits after the first space, which suits "HTTP/1.1 200 OK" and
        // "HTTP/2 204" alike.
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          code = code * 10 + (line[i] - '0');
        }
        pending_status_ = code;
      }
      return;
    }
    std::string trimmed = Trim(line);
    // The first-character test separates the blank line that ends a block from a continuation line
    // made only of spaces.
    if (trimmed.empty() && (line.empty() || line[0] == '\r' || line[0] == '\n')) {
      block_ended_ = true;
      // Interim responses such as 100 Continue are dropped; the final response follows with a
      // status line of its own.
      if (pending_status_ >= 100 && pending_status_ < 200) {
        pending_.clear();
        pending_status_ = 0;
        return;
      }
      // A redirect curl will follow is only a candidate; its body is never
      // delivered, so the first body byte or the end decides.
      bool followed = follow_ && pending_status_ >= 300 && pending_status_ < 400 &&
                      pending_status_ != 304 && !HeaderValue(pending_, "Location").empty();
      if (!followed) Promote();
      return;
    }
    // Lines after the end of a block, for instance trailers of a redirect's body, are ignored
    // until the next status line.
    if (block_ended_) return;
    // A folded line extends the previous value: "a" followed by " b" gives "a b". Reading line[0]
    // is valid because an empty line returned above.
    if ((line[0] == ' ' || line[0] == '\t') && !pending_.empty()) {
      pending_.back().value += (pending_.back().value.empty() ? "" : " ") + trimmed;
      return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    pending_.push_back({std::string(line.substr(0, colon)), Trim(line.substr(colon + 1))});
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    try {
      static_cast<Transfer*>(self)->HeaderLine(std::string_view(data, size * n));
      return size * n;
    } catch (...) {
      // Exceptions must not unwind through curl's C frames; a count other than the one offered
      // makes curl abort the transfer.
      return 0;
    }
  }

  static size_t OnData(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
      t->Promote();
      // Tested before appending, so the buffer may exceed Cap by one chunk. When pausing, nothing
      // is stored: curl keeps the chunk and delivers it again after the resume.
      if (t->Avail() >= t->Cap()) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->buf_.append(data, size * n);
      return size * n;
    } catch (...) {
      return 0;
    }
  }

  std::shared_ptr<HttpClient::Impl> client_;
  // Set only for the moved-in request, whose body curl reads from here without a copy.
  HttpRequest kept_;
  Context ctx_;
  Context::Registration wake_;
  std::optional<Clock::time_point> client_deadline_;
  Handles h_;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool added_ = false;
  bool follow_ = false;
  bool decodes_gzip_ = false;

  int pending_status_ = 0;
  // Headers of the block being received; they move to headers_ when Promote accepts it.
  HttpHeaders pending_;
  bool block_ended_ = false;
  int status_ = 0;
  HttpHeaders headers_;
  bool headers_done_ = false;
  bool body_phase_ = false;

  std::string buf_;
  std::size_t pos_ = 0;
  // Bytes the current read waits for, which feed Cap.
  std::size_t want_ = 0;
  bool paused_ = false;
  bool done_ = false;
  // Has meaning only once done_ is set.
  CURLcode result_ = CURLE_OK;
  bool closed_ = false;
  Error failed_;
};

Error CheckMethod(std::string_view method) {
  if (method.empty() || IsToken(method)) return {};
  return Error::New("net/http: invalid method " + Quote(method));
}

// `kept`, when given, is the request moved into the transfer, whose body it
// sends from there; `borrowed`, that the caller's body outlives the transfer.
Result<std::unique_ptr<Transfer>> StartTransfer(const std::shared_ptr<HttpClient::Impl>& client,
                                                const Context& ctx, const HttpRequest& req, bool borrowed,
                                                HttpRequest* kept = nullptr) {
  // As Go's NewRequest, a bad method is reported without the url.Error frame.
  if (Error e = CheckMethod(req.method)) return e;
  // CheckRequest loads libcurl: past it every entry point is there.
  if (Error e = CheckRequest(req)) return URLError(req, e);
  // A context that has already ended fails here, before any handle is taken.
  if (Error e = ctx.Err()) return URLError(req, e);
  auto t = std::make_unique<Transfer>(client, ctx);
  if (kept == nullptr) {
    if (Error e = t->Start(req, borrowed)) return URLError(req, e);
    return t;
  }
  // `req` may refer to the object just moved from, so from here on both the start and the error
  // text use the copy held by the transfer.
  const HttpRequest& own = t->Keep(std::move(*kept));
  if (Error e = t->Start(own, true)) return URLError(own, e);
  return t;
}

}  // namespace

std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
  // Nothing here changes the options afterwards, so transfers read them without taking the lock.
  impl_->options = options;
}

namespace {

// The pool's key: scheme, host and port of the URL (user information left
// out, the scheme's port when none is given, letter case folded) and the
// options. A URL without a scheme keys only by the options.
std::string SharedClientKey(std::string_view url, const HttpClientOptions& options) {
  std::string origin;
  if (std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    std::string scheme(url.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), LowerASCII);
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    // A colon counts as the port separator only after the closing bracket. In "[::1]" the last
    // colon is at 2 and the bracket at 4, so there is no port; in "[::1]:8080" the colon is at 5.
    std::size_t close = authority.rfind(']');
    std::size_t colon = authority.rfind(':');
    std::string_view host = authority, port;
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(), LowerASCII);
    origin = fmt::format("{}://{}:{}", scheme, lower, port);
  }
  return fmt::format("{} {} {}", origin, options.timeout.count(), options.follow_redirects);
}

}  // namespace

HttpClient SharedHttpClient(std::string_view url, const HttpClientOptions& options) {
  static std::mutex mu;
  // Allocated and not deleted, so it still exists while static objects are destroyed at exit.
  static auto* pool = new std::map<std::string, HttpClient>();
  std::string key = SharedClientKey(url, options);
  std::lock_guard lock(mu);
  if (auto it = pool->find(key); it != pool->end()) return it->second;
  HttpClient client(options);
  // Nothing is evicted: once 64 keys are held, a new key gets an unshared client on each call,
  // while the known ones keep theirs.
  if (pool->size() < kMaxSharedClients) pool->emplace(std::move(key), client);
  return client;
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req,
                                    std::size_t max_body) const {
  auto t = StartTransfer(impl_, ctx, req, /*borrowed=*/true);
  if (!t) return t.error();
  HttpResponse resp;
  resp.status = (*t)->status();
  resp.headers = (*t)->headers();
  // One byte more than allowed is requested in order to detect truncation. With max_body 10, a
  // reply of 10 bytes ends below the 11 asked for and is complete, while an 11th byte sets
  // `truncated`. The largest size is left alone, as adding one would wrap to zero.
  std::size_t want = max_body == std::numeric_limits<std::size_t>::max() ? max_body : max_body + 1;
  if (Error e = (*t)->ReadUpTo(want, resp.body)) return URLError(req, e);
  if (resp.body.size() > max_body) {
    resp.body.resize(max_body);
    resp.truncated = true;
  }
  (*t)->Close();
  return resp;
}

Result<std::unique_ptr<HttpBodyStream>> HttpClient::Stream(const Context& ctx,
                                                           const HttpRequest& req) const {
  // curl copies the body during the start, so the caller may drop `req` once this returns.
  auto t = StartTransfer(impl_, ctx, req, /*borrowed=*/false);
  if (!t) return t.error();
  return std::unique_ptr<HttpBodyStream>(std::move(*t));
}

Result<std::unique_ptr<HttpBodyStream>> HttpClient::Stream(const Context& ctx, HttpRequest&& req) const {
  // The request moves into the transfer, so a large body is neither copied nor tied to the caller.
  auto t = StartTransfer(impl_, ctx, req, /*borrowed=*/false, &req);
  if (!t) return t.error();
  return std::unique_ptr<HttpBodyStream>(std::move(*t));
}

namespace {

// The URL errors of CheckRequest. A URL that passed is remembered, one per
// thread: a client sends to the same URL call after call, and parsing it
// again would give the same answer. One that may carry a secret (user
// information, a query) is not kept.
Error CheckURL(const std::string& url) {
  thread_local std::string last_passed;
  // The empty test matters because last_passed starts out empty, and an empty URL must still be
  // rejected.
  if (!url.empty() && url == last_passed) return {};
  CURLU* u = Curl().url();
  if (u == nullptr) return Error::New("http: out of memory");
  Error err;
  // Accepts schemes curl does not support, so that they reach the scheme test below and are
  // reported as ErrUnsupportedScheme and not as a parse error.
  CURLUcode rc = Curl().url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Both start null because the cleanup below frees them on every path, including those that did
  // not fetch them.
  char* scheme = nullptr;
  char* host = nullptr;
  if (rc != CURLUE_OK) {
    err = Error::New(std::string("invalid URL: ") + Curl().url_strerror(rc));
  } else if (Curl().url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (!EqualFold(scheme, "http") && !EqualFold(scheme, "https"))) {
    err = Error::Wrapping("unsupported protocol scheme " + Quote(scheme ? scheme : ""), {ErrUnsupportedScheme});
  } else if (Curl().url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || *host == '\0') {
    err = Error(ErrNoHost);
  }
  Curl().free(scheme);
  Curl().free(host);
  Curl().url_cleanup(u);
  if (!err && url.find_first_of("@?") == std::string::npos) last_passed = url;
  return err;
}

}  // namespace

Error CheckRequest(const HttpRequest& req) {
  if (Error e = CheckMethod(req.method)) return e;
  // Has to come before CheckURL, which parses with libcurl. The method check needs no library and
  // goes first.
  if (Error e = GlobalInit()) return e;
  if (Error e = CheckURL(req.url)) return e;
  // Names must be tokens and values free of line breaks, so one entry cannot turn into two header
  // lines. Framing headers are checked too, although Configure leaves them out.
  for (const HttpHeader& h : req.headers) {
    if (!IsToken(h.name)) {
      return Error::Wrapping("net/http: invalid header field name " + Quote(h.name), {ErrInvalidHeader});
    }
    if (!IsValidHeaderValue(h.value)) {
      return Error::Wrapping("net/http: invalid header field value for " + Quote(h.name),
                             {ErrInvalidHeader});
    }
  }
  return {};
}

std::string RedactURL(std::string_view url) {
  std::string out;
  std::size_t pos = 0;
  if (std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    std::size_t start = scheme_end + 3;
    std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string_view authority = url.substr(start, end - start);
    out.append(url.substr(0, start));
    // The last @ ends the user information, so a password that contains one is masked whole:
    // "u:p@q@h" gives "u:xxxxx@h".
    std::size_t at = authority.rfind('@');
    std::string_view userinfo = at == std::string_view::npos ? "" : authority.substr(0, at);
    if (std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      out.append(userinfo.substr(0, colon)).append(":xxxxx").append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  std::size_t hash = std::min(url.find('#', pos), url.size());
  std::size_t q = url.find('?', pos);
  // A question mark after the # belongs to the fragment and starts no query.
  if (q == std::string_view::npos || q > hash) {
    out.append(url.substr(pos));
    return out;
  }
  out.append(url.substr(pos, q + 1 - pos));
  std::string_view query = url.substr(q + 1, hash - q - 1);
  for (std::size_t i = 0; i <= query.size();) {
    std::size_t amp = std::min(query.find('&', i), query.size());
    std::string_view param = query.substr(i, amp - i);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size()) {
      out.append(param.substr(0, eq + 1)).append("xxxxx");
    } else {
      out.append(param);
    }
    if (amp < query.size()) out += '&';
    // For the last parameter amp equals the query's size, so i passes the end and the loop stops.
    i = amp + 1;
  }
  out.append(url.substr(hash));
  return out;
}

namespace {

enum class EscapeMode { kPathSegment, kQueryComponent };

// Go's net/url shouldEscape for the two modes adapters use.
bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Inside a path segment a slash or a question mark would end the segment, so both are
      // escaped, as are the semicolon and the comma; the other listed characters stay.
      if (mode == EscapeMode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

// Example: "a b/c" gives "a%20b%2Fc" for a path segment and "a+b%2Fc" for a query. Escaping works
// byte by byte, so a UTF-8 character of two bytes becomes two escapes.
std::string Escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte above 0x7f would be negative and the shift below would index
    // outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string URLPathEscape(std::string_view segment) { return Escape(segment, EscapeMode::kPathSegment); }

std::string URLQueryEscape(std::string_view component) {
  return Escape(component, EscapeMode::kQueryComponent);
}

MultipartWriter::MultipartWriter() {
  // Thirty bytes become 60 hexadecimal digits, within the 70 characters that SetBoundary accepts.
  // If getrandom gives fewer bytes than asked, random_device fills the whole array.
  unsigned char bytes[30];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  for (unsigned char b : bytes) boundary_ += fmt::format("{:02x}", b);
}

Error MultipartWriter::SetBoundary(std::string boundary) {
  // Parts already written contain the old boundary, so a change would leave them undelimited.
  if (has_part_) return Error::New("mime: SetBoundary called after write");
  if (boundary.empty() || boundary.size() > 70) return Error::New("mime: invalid boundary length");
  for (std::size_t i = 0; i < boundary.size(); ++i) {
    char c = boundary[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("'()+_,-./:=?", c) != nullptr || (c == ' ' && i + 1 != boundary.size());
    // strchr also matches the terminating NUL, so a zero byte has to be refused separately. A
    // space is accepted anywhere but at the end.
    if (!ok || c == '\0') return Error::New("mime: invalid boundary character");
  }
  boundary_ = std::move(boundary);
  return {};
}

namespace {
// Keeps a quote in a name from closing the quoted parameter: a"b is written as a\"b.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

void MultipartWriter::StartPart(std::string_view disposition, std::string_view content_type) {
  // The line break before a delimiter belongs to the delimiter and not to the preceding content,
  // so content keeps its exact bytes. The first part has nothing before it and needs none.
  body_ += has_part_ ? "\r\n--" : "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: ";
  body_ += disposition;
  body_ += "\r\n";
  if (!content_type.empty()) {
    body_ += "Content-Type: ";
    body_ += content_type;
    body_ += "\r\n";
  }
  // The empty line ends the part's headers; whatever the caller appends next is content.
  body_ += "\r\n";
  has_part_ = true;
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  StartPart(fmt::format("form-data; name=\"{}\"", EscapeQuotes(name)), "");
  body_ += value;
}

void MultipartWriter::WriteFile(std::string_view field, std::string_view file_name,
                                std::string_view content) {
  StartPart(fmt::format("form-data; name=\"{}\"; filename=\"{}\"", EscapeQuotes(field),
                        EscapeQuotes(file_name)),
            "application/octet-stream");
  // Copied unchanged, without looking for the boundary inside it.
  body_ += content;
}

std::string MultipartWriter::FormDataContentType() const {
  // These characters require a quoted parameter value: "a:b" is written in quotes, while the
  // generated hexadecimal boundary is not. SetBoundary refuses double quotes and backslashes, so
  // nothing inside needs escaping.
  if (boundary_.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos) {
    return "multipart/form-data; boundary=\"" + boundary_ + "\"";
  }
  return "multipart/form-data; boundary=" + boundary_;
}

std::string MultipartWriter::Finish() {
  // The two dashes after the boundary mark the end of the whole body; parts must all be written
  // before this call.
  body_ += "\r\n--" + boundary_ + "--\r\n";
  has_part_ = false;
  return std::move(body_);
}

}  // namespace base
