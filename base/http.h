// The HTTP client of the worker and the model library (vendor APIs, the model
// catalogue, the sign-in token exchange, the notify webhook), with Go's
// net/http behaviour where callers rely on it; plus Go's URL escaping and a
// multipart form-data writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// A line longer than the limit given to HttpBodyStream::ReadLine.
inline constexpr Sentinel ErrLineTooLong{"bufio.Scanner: token too long"};
// The body ended before its declared length or its last chunk (Go's io.ErrUnexpectedEOF).
inline constexpr Sentinel ErrUnexpectedEOF{"unexpected EOF"};
// A header name or value that cannot be sent (CR, LF or NUL; a name that is not a token).
inline constexpr Sentinel ErrInvalidHeader{"net/http: invalid header field"};
// A URL the client cannot send to, though Go's NewRequest accepts it: a scheme
// other than http or https, or no host.
inline constexpr Sentinel ErrUnsupportedScheme{"unsupported protocol scheme"};
inline constexpr Sentinel ErrNoHost{"http: no Host in request URL"};
// A redirect chain longer than 10 with follow_redirects set.
inline constexpr Sentinel ErrTooManyRedirects{"stopped after 10 redirects"};
// A read on a body stream after Close.
inline constexpr Sentinel ErrBodyClosed{"http: read on closed response body"};

struct HttpHeader {
  std::string name{};
  std::string value{};
};
// In the order given or received; a name may repeat.
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header named `name` (ASCII case-insensitive), or "".
std::string HeaderValue(const HttpHeaders& headers, std::string_view name);

struct BasicAuth {
  std::string user{};
  std::string password{};
};

struct HttpRequest {
  std::string method = "GET";
  // Absolute http:// or https:// URL; userinfo in it is sent as basic auth.
  std::string url{};
  // Sent as given after the client's own, but for Host, Content-Length,
  // Transfer-Encoding and Trailer, which the client writes from the URL and
  // the body (as Go ignores them in Request.Header). No Content-Type, Accept or
  // Expect is added; "User-Agent: Go-http-client/1.1" and "Accept-Encoding:
  // gzip" (with transparent decoding) only when the request does not set them.
  HttpHeaders headers{};
  std::string body{};
  std::optional<BasicAuth> basic_auth{};
  // How error texts show the URL; empty: the URL with its password and query
  // values masked (RedactURL). For a URL that is itself a credential.
  std::string url_in_errors{};
};

struct HttpResponse {
  int status = 0;
  // Of the final response; names as the server spelled them.
  HttpHeaders headers{};
  // At most the limit given to Do.
  std::string body{};
  // The server sent more than the limit; `body` holds its first bytes.
  bool truncated = false;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// A response whose body is read on demand, for server-sent events, NDJSON and
// large downloads. Not thread-safe: one reader at a time. The transfer advances
// only inside the read calls (no helper thread), paused while the buffer is
// full; the Context given to Stream and the client's time-out bound every read.
// Read errors carry no URL, as Go's body reads: ErrUnexpectedEOF for a body cut
// short, the context's ErrCanceled / ErrDeadlineExceeded (the client's time-out
// wraps ErrDeadlineExceeded), ErrBodyClosed after Close, or a transport error.
class HttpBodyStream {
 public:
  virtual ~HttpBodyStream() = default;

  virtual int status() const = 0;
  virtual const HttpHeaders& headers() const = 0;
  // HeaderValue of headers().
  virtual std::string Header(std::string_view name) const = 0;

  // The next line without its "\n" or "\r\n"; a last line without a terminator
  // is returned too; nullopt at the clean end of the body. A line of more than
  // max_line bytes (terminator not counted) fails with ErrLineTooLong; the
  // stream is then unusable.
  virtual Result<std::optional<std::string>> ReadLine(std::size_t max_line) = 0;

  // Between 1 and n bytes as soon as any are available; "" at the clean end.
  virtual Result<std::string> Read(std::size_t n) = 0;

  // The rest of the body, at most `limit` bytes (what is beyond is not read:
  // Go's io.ReadAll(io.LimitReader(body, limit))).
  virtual Result<std::string> ReadAll(std::size_t limit) = 0;

  // Up to `limit` bytes; a read error ends the reading and what was read is
  // returned. For classifying error bodies ("at most 4096 bytes are read").
  virtual std::string ReadAtMost(std::size_t limit) = 0;

  // Aborts the transfer if still running and frees the connection. Idempotent;
  // the destructor closes too.
  virtual void Close() = 0;
};

struct HttpClientOptions {
  // Bounds each call as a whole, reading a streamed body included. Zero or
  // negative: no limit but the context's; one too long to add to now ends at
  // the end of time.
  Clock::duration timeout = std::chrono::seconds(300);
  // Off: a 3xx reply is returned as it is. On: up to 10 redirects are
  // followed (credentials are not sent to another host), never from an https
  // URL to one of another scheme: the transfer fails instead.
  bool follow_redirects = false;
};

// Cheap to copy (copies share their idle connections); safe to use from many
// threads at once.
class HttpClient {
 public:
  static constexpr std::size_t kDefaultMaxBody = std::size_t{64} << 20;

  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const;

  // Sends the request and reads the whole body, up to max_body bytes (a longer
  // body is cut there and `truncated` set). Any status is a success. Errors read
  // like Go's url.Error, `Post "https://host/v1/chat": context deadline
  // exceeded`, with a URL password and query values shown as "xxxxx" and no
  // header value; they wrap ErrInvalidHeader (nothing sent), the context's
  // ErrCanceled / ErrDeadlineExceeded (also the client's time-out),
  // ErrUnexpectedEOF, ErrTooManyRedirects, or describe the transport failure.
  // The request's body is sent from where it is, never copied.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req,
                          std::size_t max_body = kDefaultMaxBody) const;

  // Sends the request and returns once the status and headers of the final
  // response are in; the body is read through the stream, which the caller
  // owns and closes. The stream keeps a copy of `ctx`: its end, like the
  // client's time-out, fails every later read. Errors as Do. The stream keeps
  // a copy of the request's body, or, given the request to keep, its body
  // itself.
  Result<std::unique_ptr<HttpBodyStream>> Stream(const Context& ctx, const HttpRequest& req) const;
  Result<std::unique_ptr<HttpBodyStream>> Stream(const Context& ctx, HttpRequest&& req) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A process-wide client for the origin of `url` (scheme, host and port) and
// these options: every caller with the same key gets a copy of one client, so
// that a later call to the same server finds its idle connection. The pool
// holds connections only; credentials travel with each request. An URL
// without a scheme shares the client of its options. Past a few dozen keys a
// caller gets a client of its own.
HttpClient SharedHttpClient(std::string_view url, const HttpClientOptions& options = {});

// The errors Do would report without sending: an empty or invalid method, a
// URL that is not absolute http(s) (wrapping ErrUnsupportedScheme or
// ErrNoHost where Go's NewRequest would still accept it), a bad header
// (wrapping ErrInvalidHeader).
Error CheckRequest(const HttpRequest& req);

// The URL as error texts show it: a userinfo password and every query value
// replaced by "xxxxx".
std::string RedactURL(std::string_view url);

// Go's url.PathEscape and url.QueryEscape.
std::string URLPathEscape(std::string_view segment);
std::string URLQueryEscape(std::string_view component);

// Go's mime/multipart Writer for form data, into memory. Not thread-safe.
//   MultipartWriter w;
//   w.WriteField("model", "whisper-1");
//   w.WriteFile("file", "audio.mp3", bytes);
//   req.body = w.Finish();
//   req.headers.push_back({"Content-Type", w.FormDataContentType()});
class MultipartWriter {
 public:
  // A random boundary: 30 random bytes in hex.
  MultipartWriter();

  const std::string& Boundary() const { return boundary_; }
  // Go's SetBoundary: 1 to 70 characters of the RFC 2046 set, before any part.
  Error SetBoundary(std::string boundary);

  void WriteField(std::string_view name, std::string_view value);
  // A file part with Content-Type "application/octet-stream".
  void WriteFile(std::string_view field, std::string_view file_name, std::string_view content);

  // "multipart/form-data; boundary=..."
  std::string FormDataContentType() const;

  // Writes the closing boundary and hands over the body.
  std::string Finish();

 private:
  void StartPart(std::string_view disposition, std::string_view content_type);
  std::string boundary_;
  std::string body_;
  bool has_part_ = false;
};

}  // namespace base
