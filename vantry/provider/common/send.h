// One exchange of an adapter with its vendor: the base URL and client that
// New fixes, the POST of a JSON body, and the one send that gives the open
// reply of a success or the error that a failed status or the transport makes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "vantry/provider/common/status.h"

namespace vantry::provider::common {

// The base URL of a vendor: `configured`, or `fallback` when that is empty,
// without trailing "/".
std::string BaseURL(std::string configured, std::string_view fallback);

// The given client, or a new one whose overall time-out of 300 seconds covers
// the whole exchange, a streamed body included.
base::HttpClient ClientOrDefault(std::optional<base::HttpClient> client);

// `text` percent-encoded as one path segment (base::URLPathEscape), or
// nullopt for "", "." and "..", which no escaping keeps from naming the
// directory itself or its parent once the URL is resolved.
std::optional<std::string> PathSegment(std::string_view text);

// Sets a header, replacing every earlier value of that name (any letter case).
void SetHeader(base::HttpHeaders& headers, std::string_view name, std::string value);

// `auth` followed by "Content-Type" and "Accept", both "application/json".
base::HttpHeaders JSONHeaders(base::HttpHeaders auth);

// The heads of the failures to build a POST: "<marshal>: %w" for a body that
// cannot be encoded, "<build>: %w" for a URL or method that cannot be used.
struct PostFailures {
  std::string_view marshal;
  std::string_view build;
};

// The POST of `encoded` (a body's JSON text, or the failure to write it) to
// `url` with `headers` as given. Header values are refused later, by the
// client, before anything is sent.
base::Result<base::HttpRequest> NewPost(std::string url, base::Result<std::string> encoded,
                                        base::HttpHeaders headers, const PostFailures& failures);

// NewPost of `body` written as base::json::Marshal writes it, into a buffer of
// `size_hint` bytes reserved up front (the body is moved into the request,
// never copied).
template <typename Body>
base::Result<base::HttpRequest> NewJSONPost(std::string url, const Body& body, base::HttpHeaders headers,
                                            const PostFailures& failures, std::size_t size_hint = 0) {
  base::json::Writer w;
  w.Reserve(size_hint);
  base::json::Write(w, body);
  if (base::Error err = w.error()) return NewPost(std::move(url), err, std::move(headers), failures);
  return NewPost(std::move(url), std::move(w).str(), std::move(headers), failures);
}

// How an adapter words its failures around sending: `transport` is given the
// client's error (a cancelled or expired context, a refused header value, the
// client's time-out); `status` is given a status outside 200 to 299 and at
// most `error_limit` bytes of that reply's body, cleaned by
// chat::SanitizeErrorBody and shown with `api_key` hidden (FailedBody).
struct SendFailures {
  std::function<base::Error(base::Error)> transport;
  StatusClassifier status;
  std::size_t error_limit = kErrorBodyLimit;
  std::string_view api_key{};
};

// A transport failure as "<head>: %w" around the client's error, so that an
// ended context stays recognisable.
std::function<base::Error(base::Error)> WrapAs(std::string_view head);

// The failures of a chat call: "<prefix>: http do: %w" and StatusError.
SendFailures ChatFailures(std::string_view prefix, std::string_view api_key);

// Sends `req` and gives the open reply of a status from 200 to 299, or the
// error `failures` makes (the body of a failed status is closed first).
// Thread-safe as the client is. Given the request to keep, the reply holds it
// and sends its body without a copy.
base::Result<std::unique_ptr<base::HttpBodyStream>> Send(const base::Context& ctx, const base::HttpClient& client,
                                                         const base::HttpRequest& req,
                                                         const SendFailures& failures);
base::Result<std::unique_ptr<base::HttpBodyStream>> Send(const base::Context& ctx, const base::HttpClient& client,
                                                         base::HttpRequest&& req, const SendFailures& failures);

}  // namespace vantry::provider::common
