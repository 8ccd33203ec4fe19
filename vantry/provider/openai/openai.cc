/*
 * Builds the Provider from a Config and carries a chat request through one of two wire APIs. New
 * settles the base URL and the key once; after that Prepare validates the request, picks the API
 * with selectWireAPI, has it build the body and adds the headers. ReadAnswer and OpenStream pick
 * the API again from the same request instead of remembering it, so the request must not change
 * between sending and reading. The remaining functions are the helpers for URLs, headers, options
 * and images that these steps share.
 */
#include "vantry/provider/openai/openai.h"

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/chat/provider_options.h"
#include "vantry/provider/chatcompletions/stream.h"
#include "vantry/provider/common/send.h"
#include "vantry/provider/openai/openai_internal.h"

namespace vantry::provider::openai {
namespace {

constexpr char kPublicHost[] = "api.openai.com";
// Has no "/v1", because normaliseBaseURL adds it; New compares against this bare form to recognise
// the public API.
constexpr char kPublicRoot[] = "https://api.openai.com";

// Go's textproto.CanonicalMIMEHeaderKey for token names: "content-type" ->
// "Content-Type". Names with other characters are kept as they are.
std::string CanonicalHeaderKey(std::string_view name) {
  // One character outside the token set, such as a space, returns the whole name untouched, before
  // any letter has been changed.
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '!' || c == '#' ||
          c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' || c == '+' || c == '.' ||
          c == '^' || c == '_' || c == '`' || c == '|' || c == '~')) {
      return std::string(name);
    }
  }
  std::string out(name);
  // A letter is raised at the start and after each "-", and lowered elsewhere: "x-REQUEST-id"
  // becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The path of a URL as Go's url.Parse splits it, or nullopt where Go refuses
// the text (control characters, a missing scheme before ":", a bad escape, a
// port that is not a number).
std::optional<std::string> URLPath(std::string_view url) {
  // This check and the escape check below cover the whole text, so a bad query or fragment also
  // refuses the URL although neither is part of the path.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // Both hex digits must exist before they are read: a text ending in "%2" is refused by the
    // length test.
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      return std::nullopt;
    }
  }
  // The fragment goes first because a "?" after "#" belongs to the fragment and must not be taken
  // for the start of a query.
  std::string_view rest = url.substr(0, url.find('#'));
  rest = rest.substr(0, rest.find('?'));
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  std::size_t i = 0;
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
  }
  // The colon counts as a scheme's end only if the scan stopped right at it. "localhost:8080"
  // therefore reads as scheme "localhost" with an opaque rest and an empty path, and
  // normaliseBaseURL makes it "localhost:8080/v1".
  if (i < rest.size() && rest[i] == ':') {
    rest.remove_prefix(i + 1);
    if (!rest.starts_with("/")) return std::string();  // opaque: no path
  } else if (!rest.empty() && rest[0] == ':') {
    return std::nullopt;  // "missing protocol scheme"
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Drops user information up to the last "@", so the colon in "user:pw@host" is not mistaken
    // for the one before a port.
    authority = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    std::size_t colon = authority.rfind(':');
    // A "]" after the last colon means that colon lies inside a bracketed IPv6 address, as in
    // "[::1]", and no port follows. In "[::1]:8080" the last colon comes after the bracket, so the
    // digits are checked. An empty port passes.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      for (char c : authority.substr(colon + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      }
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return std::string(rest);
}

base::Error validateRequest(const chat::Request& req) {
  if (req.model.empty()) {
    return base::Errorf("openai: model is required: {}", base::W{chat::ErrInvalidRequest});
  }
  if (req.messages.empty()) {
    return base::Errorf("openai: at least one message is required: {}", base::W{chat::ErrInvalidRequest});
  }
  return {};
}

base::Result<base::HttpRequest> newHTTPRequest(const base::Context& ctx, const wireAPI& api,
                                               const std::string& base_url, const std::string& api_key,
                                               const common::Object& body) {
  base::Result<base::HttpRequest> req = newJSONPost(api.path(), base_url + std::string(api.path()), body, api_key);
  if (!req.ok()) return req;
  // Applied after newJSONPost has set its own headers, so a context header of the same name takes
  // precedence. Canonical spelling keeps "content-type" and "Content-Type" from being treated as
  // different names.
  for (const auto& [name, value] : chat::ContextHeaders(ctx)) {
    common::SetHeader(req->headers, CanonicalHeaderKey(name), value);
  }
  return req;
}

}  // namespace

void ToJSON(base::json::Writer& w, const Options& o) {
  w.BeginObject();
  w.MemberOmitEmpty("reasoning_effort", o.reasoning_effort);
  w.MemberOmitEmpty("reasoning_summary", o.reasoning_summary);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, Options& o) {
  return base::json::DecodeObject(
      v, "openai.Options", {{"reasoning_effort", o.reasoning_effort}, {"reasoning_summary", o.reasoning_summary}});
}

std::string normaliseBaseURL(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::optional<std::string> path = URLPath(base);
  if (path && (path->empty() || *path == "/")) base += "/v1";
  return base;
}

// Ignores case and surrounding blanks. The dash in the prefixes matters: "gpt-5.5-mini" matches,
// "gpt-5.50" does not.
bool modelDefaultsToReasoning(std::string_view model) {
  std::string m(base::TrimSpace(model));
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m == "gpt-5.5" || m == "gpt-5.6" || m.starts_with("gpt-5.5-") || m.starts_with("gpt-5.6-");
}

Options requestOptions(const chat::Request& req) {
  base::Result<Options> options = chat::ProviderOptionsFor<Options>(req.provider_options, "openai");
  return options.ok() ? *options : Options{};
}

// Depends on the request alone, so repeated calls for one request agree and a reply is read by the
// API that built its body. The order of the tests matters: without tools, or with effort "none",
// chat completions wins even for a model that reasons by default. With tools, any other effort, or
// "gpt-5.6" with no effort, selects responses.
const wireAPI& selectWireAPI(const chat::Request& req) {
  Options options = requestOptions(req);
  if (req.tools.empty() || options.reasoning_effort == "none") return chatCompletionsAPI();
  if (!options.reasoning_effort.empty() || modelDefaultsToReasoning(req.model)) return responsesAPI();
  return chatCompletionsAPI();
}

// A non-blank URL wins over the bytes and is returned as given, untrimmed. Bytes need a media type
// because the data URL has to state one.
base::Result<std::string> imagePartToURL(const chat::ImagePart& part) {
  if (!base::TrimSpace(part.url).empty()) return part.url;
  if (!part.data.empty()) {
    std::string_view media_type = base::TrimSpace(part.media_type);
    if (media_type.empty()) return base::Error::New("ImagePart Data requires MediaType");
    // The base64 text of the bytes is what the JSON writer gives a byte string.
    base::Result<std::string> encoded = base::json::Marshal(part.data);
    if (!encoded.ok()) return encoded.error();
    std::string_view b64 = *encoded;
    // Cuts off the JSON quotes: the bytes of "hi" marshal to "aGk=" within quotes, and the bare
    // text goes into the data URL. The view points into the marshalled string, which lives until
    // the return.
    b64 = b64.substr(1, b64.size() - 2);
    return fmt::format("data:{};base64,{}", media_type, b64);
  }
  return base::Error::New("ImagePart has neither URL nor Data");
}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  std::string base(base::TrimSpace(config.base_url));
  if (base.empty()) base = kPublicRoot;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Has to run after the slashes are stripped and before normaliseBaseURL: with a trailing slash
  // or an added "/v1" the base would no longer equal the public root.
  if (config.api_key.empty() && base == kPublicRoot) {
    return base::Errorf("openai: APIKey is required for {}: {}", kPublicHost,
                        base::W{chat::ErrInvalidRequest});
  }
  // The constructor is private and New is a friend, so the object is created with a plain new;
  // std::make_unique could not reach it.
  return std::unique_ptr<Provider>(new Provider({.api_key = std::move(config.api_key),
                                                 .base_url = normaliseBaseURL(std::move(base)),
                                                 .client = common::ClientOrDefault(std::move(config.http_client))}));
}

// Validation comes first, so an invalid request never reaches body building. The body is
// serialised into the HTTP request before its warnings are moved out for the caller.
base::Result<common::Outgoing> Provider::Prepare(const base::Context& ctx, const chat::Request& req,
                                                 bool stream) const {
  if (base::Error err = validateRequest(req)) return err;
  const wireAPI& api = selectWireAPI(req);
  base::Result<chatcompletions::Body> built = api.buildBody(req, stream);
  if (!built.ok()) return built.error();
  base::Result<base::HttpRequest> http_req = newHTTPRequest(ctx, api, base_url(), api_key(), built->object);
  if (!http_req.ok()) return http_req.error();
  // Replaces an "Accept" that the context's headers set.
  if (stream) common::SetHeader(http_req->headers, "Accept", "text/event-stream");
  return common::Outgoing{.request = std::move(*http_req),
                          .failures = common::ChatFailures("openai", api_key()),
                          .warnings = std::move(built->warnings)};
}

base::Result<chat::Response> Provider::ReadAnswer(base::HttpBodyStream& body, const chat::Request& req,
                                                  std::vector<chat::Warning> warnings) const {
  return selectWireAPI(req).decodeResponse(body, std::move(warnings));
}

// The decoder and the stream rules must come from the same API, since together they determine how
// this stream's events are read. The decoder gets the key so that it can redact it from failures
// the vendor reports.
std::unique_ptr<chat::Stream> Provider::OpenStream(std::unique_ptr<base::HttpBodyStream> body,
                                                   const chat::Request& req,
                                                   std::vector<chat::Warning> warnings) const {
  const wireAPI& api = selectWireAPI(req);
  return chatcompletions::NewEventStream(std::move(body), "openai", api.newEventDecoder(api_key()),
                                         std::move(warnings), api.streamRules());
}

}  // namespace vantry::provider::openai
