/*
 * Builds JSON POST requests, sends them, turns failed statuses into errors and reads replies,
 * either whole or as server-sent events. Send and SendClassified both run through SendWith, which
 * reads the start of a failed body, closes it and redacts the key before their callbacks word the
 * error. A successful body stays open and passes to the caller, who gives it to ReadReply or to
 * one of the event readers. The rest are small helpers that bring option members, path segments
 * and numbers from outside into a known range or kind.
 */
#include "vantry/provider/chatcompletions/support.h"

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/text.h"
#include "vantry/chat/errors.h"

namespace vantry::provider::chatcompletions {

void ToJSON(base::json::Writer& w, const Object& o) {
  w.BeginObject();
  for (const auto& [key, value] : o.members_) {
    w.Key(key);
    ToJSON(w, value);
  }
  w.EndObject();
}

namespace {

// A 400 is the one status whose text matters. The phrase is sought in the part of the body that
// was kept, so one that lies beyond the read limit leaves the error at ErrInvalidRequest.
const base::Sentinel& SentinelFor(int status, std::string_view snippet) {
  switch (status) {
    case 400:
      return ToLowerASCII(snippet).find("context length") != std::string::npos
                 ? chat::ErrContextLength
                 : chat::ErrInvalidRequest;
    case 401:
    case 403:
      return chat::ErrAuthFailed;
    case 429:
      return chat::ErrRateLimited;
    default:
      return chat::ErrProviderUnavailable;
  }
}

}  // namespace

base::Result<base::json::Document> ParseFirstValue(std::string_view text) {
  return base::json::ParseFirst(std::string(text));
}

// The floor of 16384 values holds up to 524288 bytes (16384 * 32); from there the bound grows with
// the text, so 1 MiB may hold 32768 values.
base::json::ParseOptions ReplyParseOptions(std::size_t size) {
  return {.max_values = std::max(kReplyMinValues, size / kReplyBytesPerValue)};
}

base::Result<base::json::Document> ParseEvent(std::string data) {
  // Computed in its own statement because the size must be read before data is moved into the
  // parser.
  base::json::ParseOptions options = ReplyParseOptions(data.size());
  return base::json::Parse(std::move(data), options);
}

// With key "abcd" and the cut text "x abcd y ab", the first loop gives "x REDACTED" and leaves pos
// at 6; the second finds "ab" at the end, copies " y " and gives "x REDACTED y REDACTED".
std::string RedactKey(std::string_view text, std::string_view key, bool cut) {
  constexpr std::string_view kRedacted = "REDACTED";
  // An empty key would be found again and again without pos moving on, so the loop would not end,
  // and key.size() - 1 would wrap round.
  if (key.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, pos)) {
    out.append(text.substr(pos, at - pos));
    out += kRedacted;
    pos = at + key.size();
  }
  if (cut) {
    // The longest end of the text that begins the key: the body may go on
    // with the rest of it.
    for (std::size_t n = std::min(key.size() - 1, text.size()); n > 0; --n) {
      if (text.ends_with(key.substr(0, n))) {
        // A partial match may overlap a key already replaced: with key "abab" and text "ababa",
        // pos is 4 but the match "aba" starts at 2. Without the max, start - pos would wrap and
        // the last "a" would be copied out.
        std::size_t start = std::max(text.size() - n, pos);
        out.append(text.substr(pos, start - pos));
        out += kRedacted;
        return out;
      }
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::string BaseURL(std::string configured, std::string_view fallback) {
  // The fallback is chosen before the slashes are trimmed, so a configured "/" ends as an empty
  // text, not as the fallback.
  std::string base = configured.empty() ? std::string(fallback) : std::move(configured);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

base::HttpClient ClientOrDefault(std::optional<base::HttpClient> client) {
  if (client) return std::move(*client);
  return base::HttpClient(base::HttpClientOptions{.timeout = std::chrono::seconds(300)});
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Plain ranges keep the result independent of the locale, and bytes of 128 and above, which
    // may be negative as char, need no cast as std::tolower would.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Result<base::HttpRequest> NewPost(std::string_view failure, std::string url, std::string body,
                                        base::HttpHeaders auth) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  if (base::Error err = base::CheckRequest(req)) return base::Errorf("{}: {}", failure, base::W{err});
  // The given headers go in first, so that SetHeader below drops any Content-Type or Accept among
  // them and the JSON values win.
  req.headers = std::move(auth);
  SetHeader(req.headers, "Content-Type", "application/json");
  SetHeader(req.headers, "Accept", "application/json");
  req.body = std::move(body);
  return req;
}

// The header moves to the end of the list even when it was there before. As the erase comes first,
// `name` must not point into `headers`.
void SetHeader(base::HttpHeaders& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const base::HttpHeader& h) { return base::EqualFold(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

base::Error StatusError(std::string_view prefix, int status, std::string_view body) {
  std::string snippet = chat::SanitizeErrorBody(body);
  return StatusSentinelError(prefix, status, snippet, SentinelFor(status, snippet));
}

// Both callbacks run before this returns and receive text that lives just for the call, so they
// must copy what they keep. The status callback must cope with an empty body.
base::Result<std::unique_ptr<base::HttpBodyStream>> SendWith(const base::Context& ctx,
                                                             const base::HttpClient& client,
                                                             const base::HttpRequest& req,
                                                             const SendFailures& failures) {
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply = client.Stream(ctx, req);
  if (!reply.ok()) return failures.transport(reply.error());
  std::unique_ptr<base::HttpBodyStream> body = std::move(*reply);
  int status = body->status();
  if (status < 200 || status > 299) {
    std::string snippet = body->ReadAtMost(failures.error_limit);
    body->Close();
    // A body that fills the limit exactly looks the same as a longer one and counts as cut; the
    // cost is at most a few harmless last characters replaced.
    const bool cut = snippet.size() >= failures.error_limit;
    // Redaction comes before the callback cleans the text, since a key that cleaning had altered
    // or shortened would no longer match.
    return failures.status(status, RedactKey(snippet, failures.api_key, cut));
  }
  return body;
}

base::Result<std::unique_ptr<base::HttpBodyStream>> Send(const base::Context& ctx,
                                                         std::string_view prefix,
                                                         const base::HttpClient& client,
                                                         const base::HttpRequest& req,
                                                         std::string_view api_key) {
  // The callbacks capture by reference, which holds because SendWith calls them before it returns
  // and does not store them.
  return SendWith(
      ctx, client, req,
      {.transport = [&](base::Error err) { return base::Errorf("{}: http do: {}", prefix, base::W{err}); },
       .status = [&](int status, std::string_view body) { return StatusError(prefix, status, body); },
       .api_key = api_key});
}

base::Result<std::unique_ptr<base::HttpBodyStream>> SendClassified(
    const base::Context& ctx, const base::HttpClient& client, const base::HttpRequest& req,
    std::string_view api_key, std::string_view transport_failure, const StatusClassifier& classify,
    std::size_t limit) {
  return SendWith(
      ctx, client, req,
      {.transport = [&](base::Error err) { return base::Errorf("{}: {}", transport_failure, base::W{err}); },
       .status = [&](int status, std::string_view body) {
         // The classifier gets text already cleaned; Send leaves that step to StatusError instead.
         return classify(status, chat::SanitizeErrorBody(body));
       },
       .error_limit = limit,
       .api_key = api_key});
}

// Puts `cleaned` into the message as it is, so callers sanitise it first. Wrapping the sentinel
// lets base::Is recognise it behind the text.
base::Error StatusSentinelError(std::string_view prefix, int status, std::string_view cleaned,
                                const base::Sentinel& sentinel) {
  return base::Errorf("{}: status {}: {}: {}", prefix, status, cleaned, base::W{base::Error(sentinel)});
}

const nlohmann::json* UntypedOptions(const chat::ProviderOptions& options, std::string_view name) {
  auto it = options.find(std::string(name));
  if (it == options.end()) return nullptr;
  const nlohmann::json* value = it->second.json();
  return value != nullptr && value->is_object() ? value : nullptr;
}

namespace {
// Null options count as a missing member, so the result of UntypedOptions can go straight into the
// readers below without a test.
const nlohmann::json* Member(const nlohmann::json* options, std::string_view key) {
  if (options == nullptr) return nullptr;
  auto it = options->find(std::string(key));
  return it == options->end() ? nullptr : &*it;
}
}  // namespace

std::string OptionText(const nlohmann::json* options, std::string_view key) {
  const nlohmann::json* v = Member(options, key);
  return v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

std::optional<double> OptionFloat(const nlohmann::json* options, std::string_view key) {
  const nlohmann::json* v = Member(options, key);
  // The test goes by how the number is stored: 1.0 in the JSON text gives a value, while 1 is held
  // as an integer and gives nullopt.
  if (v == nullptr || !v->is_number_float()) return std::nullopt;
  return v->get<double>();
}

// The list ["a", 1, "b"] gives "a" and "b". A missing member, a value that is no list and a list
// without texts all give the same empty result.
std::vector<std::string> OptionTexts(const nlohmann::json* options, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* v = Member(options, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const nlohmann::json& item : *v) {
    if (item.is_string()) out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

// Unlike SentinelFor, this goes by the status alone; the text is merely quoted. The sentinel
// chosen is dereferenced, so the pointers must be set.
base::Error CapabilityStatusError(std::string_view prefix, int status, std::string_view cleaned,
                                  const CapabilitySentinels& sentinels, bool bad_request_is_invalid) {
  const base::Sentinel* sentinel = sentinels.provider_unavailable;
  if (status == 401 || status == 403) {
    sentinel = sentinels.auth_failed;
  } else if (status == 429) {
    sentinel = sentinels.rate_limited;
  } else if (status == 400 && bad_request_is_invalid) {
    sentinel = sentinels.invalid_request;
  }
  return StatusSentinelError(prefix, status, cleaned, *sentinel);
}

std::int64_t SaturatingSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows just when both numbers have the same sign, so the sign of b tells which limit
  // was passed: the maximum plus 1 stays the maximum.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::optional<std::string> PathSegment(std::string_view text) {
  // The comparison is with the whole text, so "a..b" and "..." go on to be escaped.
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  return base::URLPathEscape(text);
}

// Casting a double outside the range is undefined behaviour, so the limits are tested before the
// cast. NaN fails both comparisons and needs its own test first. Inside the range, 2.7 gives 2 and
// -2.7 gives -2.
std::int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; every double below it truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

base::Result<base::json::Document> ReadReply(base::HttpBodyStream& body, std::string_view prefix,
                                             std::string_view what, ReplyKind kind) {
  const std::size_t limit = kind == ReplyKind::kEmbeddings ? kMaxEmbeddingReplyBytes : kMaxReplyBytes;
  // One byte past the limit tells a reply that is too long from one that
  // fills it exactly; a cut reply would otherwise fail as malformed JSON.
  base::Result<std::string> text = body.ReadAll(limit + 1);
  if (!text.ok()) return base::Errorf("{}: {}: {}", prefix, what, base::W{text.error()});
  if (text->size() > limit) {
    return base::Errorf("{}: {}: reply exceeds its size limit of {} bytes", prefix, what, limit);
  }
  base::json::ParseOptions options;
  // The size is read before the text is moved below. Number lists would break this bound: 1 MiB of
  // "0.1," holds 262144 values where 32768 are allowed, so the other kinds keep the default
  // options.
  if (kind == ReplyKind::kRecords) options = ReplyParseOptions(text->size());
  base::Result<base::json::Document> doc = base::json::ParseFirst(std::move(*text), options);
  if (!doc.ok()) return base::Errorf("{}: {}: {}", prefix, what, base::W{doc.error()});
  return doc;
}

base::Result<std::optional<std::string>> EventReader::Next(const base::Context& ctx) {
  for (;;) {
    // Checked before each line, so a server that sends nothing but comment lines cannot hold the
    // caller after the context has ended.
    if (base::Error err = ctx.Err()) return err;
    base::Result<std::optional<std::string>> line = ReadEventLine(*body_);
    if (!line.ok()) return base::Errorf("{}: stream read: {}", prefix_, base::W{line.error()});
    if (!line->has_value()) return std::optional<std::string>();
    std::string_view text = **line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty() || text.front() == ':' || !text.starts_with("data:")) continue;
    std::string_view payload = base::TrimSpace(text.substr(5));
    if (payload.empty()) continue;
    // Compared after trimming, so spaces around the marker do not matter. The rest of the body is
    // left unread.
    if (payload == "[DONE]") return std::optional<std::string>();
    // The payload points into `line`, which is gone after this turn of the loop, hence the copy.
    return std::optional<std::string>(std::string(payload));
  }
}

base::Result<std::optional<std::string>> ReadEventLine(base::HttpBodyStream& body) {
  base::Result<std::optional<std::string>> line = body.ReadLine(kMaxReplyBytes);
  // Just this error gets the limit added to its text, and it stays wrapped so that base::Is still
  // finds it; other read errors pass through unchanged.
  if (!line.ok() && base::Is(line.error(), base::ErrLineTooLong)) {
    return base::Errorf("event line longer than {} bytes: {}", kMaxReplyBytes, base::W{line.error()});
  }
  return line;
}

// Gathers lines until an empty one closes the event. Unlike EventReader::Next, it gives "[DONE]"
// to the caller as ordinary data and checks no context.
base::Result<std::optional<std::string>> ReadEventData(base::HttpBodyStream& body, DataJoin join) {
  std::string data;
  // Kept apart from data.empty() because an event whose one data line is empty is still an event
  // and gives "", not nullopt.
  bool has_data = false;
  for (;;) {
    base::Result<std::optional<std::string>> line = ReadEventLine(body);
    if (!line.ok()) return line.error();
    if (!line->has_value()) break;
    std::string_view text = **line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) {
      if (has_data) break;
      continue;
    }
    if (!text.starts_with("data:")) continue;
    std::string_view rest = text.substr(5);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    // The two modes differ after an empty first line: "data:" followed by "data: x" gives "\nx"
    // with kEveryLine and "x" with kAfterNonEmpty.
    if (join == DataJoin::kEveryLine ? has_data : !data.empty()) data += '\n';
    // Tested before the append and after the newline is added, so the newline counts towards the
    // limit and an oversized line is not copied in.
    if (data.size() + rest.size() > kMaxReplyBytes) {
      return base::Errorf("event longer than {} bytes: {}", kMaxReplyBytes, base::W{base::ErrLineTooLong});
    }
    data += rest;
    has_data = true;
  }
  // A body that ends without the closing empty line still yields the data gathered so far.
  if (!has_data) return std::optional<std::string>();
  return std::optional<std::string>(std::move(data));
}

// An empty "message" counts as none, so {"message":""} falls through to the raw JSON text. That
// text is redacted before it is sanitised, while the key still stands in it unaltered.
std::string EventErrorMessage(const base::json::Value& error, std::string_view api_key) {
  if (const base::json::Value* msg = error.Find("message"); msg != nullptr && msg->is_string() &&
                                                             !msg->str().empty()) {
    return RedactKey(msg->str(), api_key);
  }
  if (error.is_string()) return RedactKey(error.str(), api_key);
  return chat::SanitizeErrorBody(RedactKey(error.raw(), api_key));
}

}  // namespace vantry::provider::chatcompletions
