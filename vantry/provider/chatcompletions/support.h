// What every adapter that posts JSON and reads server-sent events shares: the
// base URL and default client of New, a request body written with its member
// names in ascending order, the POST with its headers, sending with the
// classification of a failed reply status, reading the first JSON value of a
// reply, the readers of an event stream and the Close of a chat stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "vantry/chat/types.h"
#include "vantry/chat/provider_options.h"

namespace vantry::provider::chatcompletions {

// How much of a failed reply's body is read to classify it.
inline constexpr std::size_t kErrorBodyLimit = 4096;

// The most bytes read of a successful reply, and of one line or one event of
// a reply stream: room for answers that carry images inline.
inline constexpr std::size_t kMaxReplyBytes = base::HttpClient::kDefaultMaxBody;

// How many JSON values one parse of a reply or of one stream event may
// build: one per kReplyBytesPerValue bytes of its text, and never fewer than
// kReplyMinValues. A value costs about a hundred bytes while it is parsed, so
// a reply costs at most a few times its size; real replies carry far fewer
// values per byte (keys, texts, white space).
inline constexpr std::size_t kReplyBytesPerValue = 32;
inline constexpr std::size_t kReplyMinValues = 16384;

// The most bytes read of a successful embeddings reply: a batch of the most
// inputs a vendor takes, each with thousands of dimensions written as text.
inline constexpr std::size_t kMaxEmbeddingReplyBytes = std::size_t{256} << 20;

// What a successful reply holds, which sets how it is read.
enum class ReplyKind {
  kRecords,        // chat, image, video and rerank: kMaxReplyBytes, ReplyParseOptions
  kTranscription,  // many numbers by nature: kMaxReplyBytes, values not bounded
  kEmbeddings,     // vectors: kMaxEmbeddingReplyBytes, values not bounded
};

// The options of a proportional parse of a text of `size` bytes.
base::json::ParseOptions ReplyParseOptions(std::size_t size);

// Parses one whole stream event (or NDJSON line) under the proportional bound.
base::Result<base::json::Document> ParseEvent(std::string data);

// ParseEvent, then the value decoded into `out` (base::json::Decode).
template <typename T>
base::Error DecodeEvent(std::string data, T& out) {
  base::Result<base::json::Document> doc = ParseEvent(std::move(data));
  if (!doc.ok()) return doc.error();
  return base::json::Decode(doc->root(), out);
}

// `text` with every occurrence of the API key `key` replaced by "REDACTED",
// so that a vendor's text that quotes the key (an error body, a stream's error
// event) never carries it into an error. When `cut` (the text is the start of
// a longer body), an end that could begin the key is replaced too. An empty
// key changes nothing.
std::string RedactKey(std::string_view text, std::string_view key, bool cut = false);

// Any JSON value to be written later by base::json::Write (a record, a list, a
// text, an Object, ...). Cheap to move; copies share nothing mutable.
class Any {
 public:
  Any() = default;
  template <typename T>
  static Any Of(T value) {
    Any a;
    a.write_ = [v = std::move(value)](base::json::Writer& w) { base::json::Write(w, v); };
    return a;
  }
  friend void ToJSON(base::json::Writer& w, const Any& a) {
    if (a.write_) {
      a.write_(w);
    } else {
      w.Null();
    }
  }

 private:
  std::function<void(base::json::Writer&)> write_;
};

// A JSON object assembled member by member and written with its member names in
// ascending byte order, as Go writes a map. A later Set of the same key replaces
// the earlier value. Values are written by base::json::Write when the object is
// encoded, so an invalid raw member or a NaN fails the encoding, not the Set.
class Object {
 public:
  template <typename T>
  void Set(std::string_view key, T value) {
    members_.insert_or_assign(std::string(key), Any::Of(std::move(value)));
  }
  // Embeds a JSON text as it is (validated and compacted when written).
  void SetRaw(std::string_view key, std::string json_text) {
    Set(key, base::json::RawMessage{std::move(json_text)});
  }
  bool Has(std::string_view key) const { return members_.find(key) != members_.end(); }
  bool empty() const { return members_.empty(); }

  friend void ToJSON(base::json::Writer& w, const Object& o);

 private:
  std::map<std::string, Any, std::less<>> members_;
};

// base::json::ParseFirst over a copy of `text`: the first JSON value, as Go's
// json.Decoder reads a reply; what follows the value is never looked at.
base::Result<base::json::Document> ParseFirstValue(std::string_view text);

// The base URL of a vendor: `configured`, or `fallback` when that is empty,
// without trailing "/".
std::string BaseURL(std::string configured, std::string_view fallback);

// The given client, or a new one whose overall time-out of 300 seconds covers
// the whole exchange, a streamed body included.
base::HttpClient ClientOrDefault(std::optional<base::HttpClient> client);

// ASCII letters lower-cased; every other byte kept.
std::string ToLowerASCII(std::string_view s);

// The POST of an encoded JSON body to `url` with the given headers
// (authentication) followed by Content-Type and Accept "application/json".
// Fails with "<failure>: %w" (such as "groq: build request") when the URL or
// method cannot be used; header values are refused later, by the client,
// before anything is sent.
base::Result<base::HttpRequest> NewPost(std::string_view failure, std::string url, std::string body,
                                        base::HttpHeaders auth);

// Sets a header, replacing every earlier value of that name (any letter case).
void SetHeader(base::HttpHeaders& headers, std::string_view name, std::string value);

// How an adapter words its failures around sending: `transport` is given the
// client's error (a cancelled or expired context, a refused header value, the
// client's time-out); `status` is given a status outside 200 to 299 and at
// most `error_limit` bytes of that reply's body, which is then closed, with
// `api_key` redacted (RedactKey).
struct SendFailures {
  std::function<base::Error(base::Error)> transport;
  std::function<base::Error(int status, std::string_view body)> status;
  std::size_t error_limit = kErrorBodyLimit;
  std::string_view api_key{};
};

// Sends `req` and gives the open reply, or the error `failures` makes.
base::Result<std::unique_ptr<base::HttpBodyStream>> SendWith(const base::Context& ctx,
                                                             const base::HttpClient& client,
                                                             const base::HttpRequest& req,
                                                             const SendFailures& failures);

// Sends `req` and gives the open reply. A transport failure (a cancelled or
// expired context, a refused header value, the client's time-out) is
// "<prefix>: http do: %w". A status outside 200 to 299 is classified by
// StatusError after reading at most kErrorBodyLimit bytes of the body (which
// is then closed) and redacting `api_key` from them.
base::Result<std::unique_ptr<base::HttpBodyStream>> Send(const base::Context& ctx,
                                                         std::string_view prefix,
                                                         const base::HttpClient& client,
                                                         const base::HttpRequest& req,
                                                         std::string_view api_key);

// The classification of a failed reply: the status and its body as cleaned
// by chat::SanitizeErrorBody give the error to return.
using StatusClassifier = std::function<base::Error(int status, const std::string& cleaned)>;

// Sends `req` and gives the open reply of a status from 200 to 299. A
// transport failure is "<transport_failure>: %w" around the client's error (so
// an ended context stays recognisable); any other status reads at most `limit`
// bytes of the body, closes it and returns `classify` of the status and the
// cleaned text, `api_key` redacted. Thread-safe as the client is.
base::Result<std::unique_ptr<base::HttpBodyStream>> SendClassified(
    const base::Context& ctx, const base::HttpClient& client, const base::HttpRequest& req,
    std::string_view api_key, std::string_view transport_failure, const StatusClassifier& classify,
    std::size_t limit = kErrorBodyLimit);

// "<prefix>: status %d: %s: %w" with the cleaned body and `sentinel`.
base::Error StatusSentinelError(std::string_view prefix, int status, std::string_view cleaned,
                                const base::Sentinel& sentinel);

// The entry `name` of `options` when it holds an untyped JSON object (the form
// that decoding a configuration gives); nullptr for no entry, a typed record or
// any other value. Borrowed from `options`.
const nlohmann::json* UntypedOptions(const chat::ProviderOptions& options, std::string_view name);
// Members of such an object, each read only when of the named kind: a text
// ("" otherwise), a number held as a 64-bit float (nullopt for an integer or
// any other kind), the text elements of a list in order (others skipped).
// `options` may be null.
std::string OptionText(const nlohmann::json* options, std::string_view key);
std::optional<double> OptionFloat(const nlohmann::json* options, std::string_view key);
std::vector<std::string> OptionTexts(const nlohmann::json* options, std::string_view key);

// The four sentinels of one capability package (embed, image, speech,
// transcribe, video), with static lifetime.
struct CapabilitySentinels {
  const base::Sentinel* invalid_request;
  const base::Sentinel* provider_unavailable;
  const base::Sentinel* rate_limited;
  const base::Sentinel* auth_failed;
};

// StatusSentinelError with the capability's sentinel of the status: 401 and
// 403 auth_failed, 429 rate_limited, 400 invalid_request when
// `bad_request_is_invalid` (else provider_unavailable), every other status
// provider_unavailable.
base::Error CapabilityStatusError(std::string_view prefix, int status, std::string_view cleaned,
                                  const CapabilitySentinels& sentinels, bool bad_request_is_invalid);

// a + b, saturated at the limits of the type: token counts come from the
// vendor, and their sum must not overflow.
std::int64_t SaturatingSum(std::int64_t a, std::int64_t b);

// `text` percent-encoded as one path segment (base::URLPathEscape), or
// nullopt for "", "." and "..", which no escaping keeps from naming the
// directory itself or its parent once the URL is resolved.
std::optional<std::string> PathSegment(std::string_view text);

// A whole number taken from an untrusted 64-bit float: the part before the
// point, saturated at the limits of the type; NaN gives 0.
std::int64_t TruncateToInt64(double value);

// "<prefix>: status %d: %s: %w" with the sanitised body and the sentinel of the
// status: 400 mentioning "context length" (any case) ErrContextLength, other
// 400 ErrInvalidRequest, 401/403 ErrAuthFailed, 429 ErrRateLimited, every other
// status ErrProviderUnavailable.
base::Error StatusError(std::string_view prefix, int status, std::string_view body);

// Reads a whole successful reply body and parses its first JSON value, both
// as `kind` says. Failures are "<prefix>: <what>: %w" (a reply of too many
// values wraps base::json::ErrTooManyValues) and, for a body longer than its
// kind's size limit, "<prefix>: <what>: reply exceeds its size limit of N
// bytes"; the body is not read past the limit.
base::Result<base::json::Document> ReadReply(base::HttpBodyStream& body, std::string_view prefix,
                                             std::string_view what, ReplyKind kind = ReplyKind::kRecords);

// ReadReply, then the value decoded into `out` (base::json::Decode); every
// failure is "<prefix>: <what>: %w".
template <typename T>
base::Error DecodeReply(base::HttpBodyStream& body, std::string_view prefix, std::string_view what,
                        T& out, ReplyKind kind = ReplyKind::kRecords) {
  base::Result<base::json::Document> doc = ReadReply(body, prefix, what, kind);
  if (!doc.ok()) return doc.error();
  if (base::Error err = base::json::Decode(doc->root(), out)) {
    return base::Errorf("{}: {}: {}", prefix, what, base::W{err});
  }
  return {};
}

// A chat stream over one open reply body. The first Close (or the
// destructor) closes the body; later calls do nothing and give no error.
class ReplyStream : public chat::Stream {
 public:
  explicit ReplyStream(std::unique_ptr<base::HttpBodyStream> body) : body_(std::move(body)) {}
  ~ReplyStream() override { ReplyStream::Close(); }

  base::Error Close() final {
    if (!closed_) {
      closed_ = true;
      body_->Close();
    }
    return {};
  }

 protected:
  bool closed() const { return closed_; }
  base::HttpBodyStream& body() { return *body_; }

 private:
  std::unique_ptr<base::HttpBodyStream> body_;
  bool closed_ = false;
};

// How the data lines of one server-sent event are joined.
enum class DataJoin {
  kEveryLine,     // "\n" between every two data lines
  kAfterNonEmpty  // "\n" before a line only when the data gathered so far is not empty
};

// The next line of a reply stream, as HttpBodyStream::ReadLine gives it, at
// most kMaxReplyBytes long: a longer one (a server that never ends its line)
// fails with "event line longer than N bytes: %w" around base::ErrLineTooLong.
base::Result<std::optional<std::string>> ReadEventLine(base::HttpBodyStream& body);

// The data of the next server-sent event of `body`: the "data:" lines up to an
// empty line (or the end of the body), each less "data:" and one leading space,
// joined as `join` says. Empty lines before any data, comments and other fields
// are skipped. nullopt at the end of the body with no data gathered; a failed
// read gives the reader's error as it is. Lines are read by ReadEventLine, and
// data of more than kMaxReplyBytes in all fails the same way.
base::Result<std::optional<std::string>> ReadEventData(base::HttpBodyStream& body, DataJoin join);

// The data lines of a server-sent event stream, one at a time. Comment lines,
// lines that are not "data:" lines and empty payloads are skipped; every data
// line stands alone (lines are never joined). Not thread-safe: one reader.
class EventReader {
 public:
  EventReader(std::unique_ptr<base::HttpBodyStream> body, std::string prefix)
      : body_(std::move(body)), prefix_(std::move(prefix)) {}

  // The next payload, trimmed; nullopt at "[DONE]" or at the end of the body.
  // An ended context gives its error as it is; a failed read (ReadEventLine's
  // refusal of an endless line among them) gives "<prefix>: stream read: %w".
  base::Result<std::optional<std::string>> Next(const base::Context& ctx);
  // Closes the body; later reads fail.
  void Close() { body_->Close(); }

 private:
  std::unique_ptr<base::HttpBodyStream> body_;
  std::string prefix_;
};

// The message of an "error" object of a vendor event: its "message" member, or
// the object's sanitised JSON text when it has none; `api_key` redacted.
std::string EventErrorMessage(const base::json::Value& error, std::string_view api_key);

}  // namespace vantry::provider::chatcompletions
