// Value-budgeted reading of vendor replies: a successful reply, and each event
// of a stream, is read to a size limit and parsed under a bound on the JSON
// values one parse may build, so that a hostile server cannot make a small
// reply cost much memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace vantry::provider::common {

// The most bytes read of a successful reply, and of one line or one event of
// a reply stream: room for answers that carry images inline.
inline constexpr std::size_t kMaxReplyBytes = base::HttpClient::kDefaultMaxBody;

// The most bytes read of a successful embeddings reply: a batch of the most
// inputs a vendor takes, each with thousands of dimensions written as text.
inline constexpr std::size_t kMaxEmbeddingReplyBytes = std::size_t{256} << 20;

// How many JSON values one parse of a reply or of one stream event may
// build: one per kReplyBytesPerValue bytes of its text, and never fewer than
// kReplyMinValues. A value costs about a hundred bytes while it is parsed, so
// a reply costs at most a few times its size; real replies carry far fewer
// values per byte (keys, texts, white space).
inline constexpr std::size_t kReplyBytesPerValue = 32;
inline constexpr std::size_t kReplyMinValues = 16384;

// What a successful reply holds, which sets how it is read.
enum class ReplyKind {
  kRecords,        // chat, image, video and rerank: kMaxReplyBytes, ReplyParseOptions
  kTranscription,  // many numbers by nature: kMaxReplyBytes, values not bounded
  kEmbeddings,     // vectors: kMaxEmbeddingReplyBytes, values not bounded
};

// The options of a proportional parse of a text of `size` bytes.
base::json::ParseOptions ReplyParseOptions(std::size_t size);

// base::json::ParseFirst over a copy of `text`: the first JSON value, as Go's
// json.Decoder reads a reply; what follows the value is never looked at.
base::Result<base::json::Document> ParseFirstValue(std::string_view text);

// Parses one whole stream event (or NDJSON line) under the proportional bound.
base::Result<base::json::Document> ParseEvent(std::string data);

// ParseEvent, then the value decoded into `out` (base::json::Decode).
template <typename T>
base::Error DecodeEvent(std::string data, T& out) {
  base::Result<base::json::Document> doc = ParseEvent(std::move(data));
  if (!doc.ok()) return doc.error();
  return base::json::Decode(doc->root(), out);
}

// Reads a whole successful reply body of at most `limit` bytes (audio, kept
// as it comes). Failures are "<prefix>: <what>: %w" and, for a longer body,
// "<prefix>: <what>: reply exceeds its size limit of N bytes"; the body is
// not read past the limit.
base::Result<std::string> ReadBounded(base::HttpBodyStream& body, std::string_view prefix, std::string_view what,
                                      std::size_t limit);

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

}  // namespace vantry::provider::common
