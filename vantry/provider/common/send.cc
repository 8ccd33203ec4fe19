/*
 * Builds a JSON POST and carries it through to an open reply body or a worded error. NewPost
 * assembles the request from a URL, an encoded body and headers; both Send overloads pass the
 * client's result to Answered, which separates success from failure. The wording of a failure
 * comes from the callbacks in SendFailures, so both must be set before a request is sent.
 * ChatFailures and WrapAs make such callbacks, which keep views of their text rather than copies.
 */
#include "vantry/provider/common/send.h"

#include <chrono>
#include <utility>

#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/redact.h"

namespace vantry::provider::common {

std::string BaseURL(std::string configured, std::string_view fallback) {
  std::string base = configured.empty() ? std::string(fallback) : std::move(configured);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

base::HttpClient ClientOrDefault(std::optional<base::HttpClient> client) {
  if (client) return std::move(*client);
  return base::HttpClient(base::HttpClientOptions{.timeout = std::chrono::seconds(300)});
}

std::optional<std::string> PathSegment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  return base::URLPathEscape(text);
}

void SetHeader(base::HttpHeaders& headers, std::string_view name, std::string value) {
  // All earlier entries go first, so no duplicate survives in another letter case, and the new
  // entry moves to the end of the list.
  std::erase_if(headers, [&](const base::HttpHeader& h) { return base::EqualFold(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

base::HttpHeaders JSONHeaders(base::HttpHeaders auth) {
  SetHeader(auth, "Content-Type", "application/json");
  SetHeader(auth, "Accept", "application/json");
  return auth;
}

base::Result<base::HttpRequest> NewPost(std::string url, base::Result<std::string> encoded,
                                        base::HttpHeaders headers, const PostFailures& failures) {
  // The encoding failure is tested first, so it is the one reported when the URL is unusable too.
  if (!encoded.ok()) return base::Errorf("{}: {}", failures.marshal, base::W{encoded.error()});
  base::HttpRequest req{.method = "POST", .url = std::move(url)};
  // The check runs while the request holds only its method and URL, so an error here is never
  // about headers or body.
  if (base::Error err = base::CheckRequest(req)) return base::Errorf("{}: {}", failures.build, base::W{err});
  req.headers = std::move(headers);
  req.body = std::move(*encoded);
  return req;
}

std::function<base::Error(base::Error)> WrapAs(std::string_view head) {
  // The lambda captures the view itself, so the text behind head must outlive the returned
  // function.
  return [head](base::Error err) { return base::Errorf("{}: {}", head, base::W{err}); };
}

SendFailures ChatFailures(std::string_view prefix, std::string_view api_key) {
  // The text behind prefix and api_key must live until the send is over, and error_limit keeps its
  // default of 4096 bytes.
  return {.transport = [prefix](base::Error err) { return base::Errorf("{}: http do: {}", prefix, base::W{err}); },
          .status = [prefix](int status, const FailedBody& body) { return StatusError(prefix, status, body); },
          .api_key = api_key};
}

namespace {

// The reply of a sent request, or the error `failures` makes of it.
base::Result<std::unique_ptr<base::HttpBodyStream>> Answered(base::Result<std::unique_ptr<base::HttpBodyStream>> reply,
                                                             const SendFailures& failures) {
  if (!reply.ok()) return failures.transport(reply.error());
  std::unique_ptr<base::HttpBodyStream> body = std::move(*reply);
  int status = body->status();
  if (status < 200 || status > 299) {
    // The snippet has to be taken before Close, and error_limit caps how much of a long error page
    // is read.
    std::string snippet = body->ReadAtMost(failures.error_limit);
    body->Close();
    // Classified on the vendor's own words: hiding a short key first could
    // change them ("maximum" with the key "x").
    FailedBody failed{.cleaned = chat::SanitizeErrorBody(snippet)};
    // The last argument reports that the snippet filled the limit and so may be cut: with a limit
    // of 4096, a snippet of 4096 bytes sets it, even if the body ended there, and one of 4095 does
    // not.
    failed.shown = RedactCleaned(failed.cleaned, failures.api_key, snippet.size() >= failures.error_limit);
    return failures.status(status, failed);
  }
  return body;
}

}  // namespace

base::Result<std::unique_ptr<base::HttpBodyStream>> Send(const base::Context& ctx, const base::HttpClient& client,
                                                         const base::HttpRequest& req,
                                                         const SendFailures& failures) {
  return Answered(client.Stream(ctx, req), failures);
}

base::Result<std::unique_ptr<base::HttpBodyStream>> Send(const base::Context& ctx, const base::HttpClient& client,
                                                         base::HttpRequest&& req, const SendFailures& failures) {
  return Answered(client.Stream(ctx, std::move(req)), failures);
}

}  // namespace vantry::provider::common
