/*
 * Bounds a reply in two stages: bytes while the body is read, then JSON values while the text is
 * parsed. ReadReply picks both limits from the reply kind and reads through ReadBounded, while
 * ParseEvent takes text already in memory and applies only the value limit.
 */
#include "vantry/provider/common/reply.h"

#include <algorithm>

namespace vantry::provider::common {

base::json::ParseOptions ReplyParseOptions(std::size_t size) {
  // The floor decides up to 524288 bytes (16384 * 32); above that the size does, so 1048576 bytes
  // allow 32768 values.
  return {.max_values = std::max(kReplyMinValues, size / kReplyBytesPerValue)};
}

base::Result<base::json::Document> ParseFirstValue(std::string_view text) {
  return base::json::ParseFirst(std::string(text));
}

base::Result<base::json::Document> ParseEvent(std::string data) {
  // Computed before the move, because the size of data can't be relied on afterwards.
  base::json::ParseOptions options = ReplyParseOptions(data.size());
  return base::json::Parse(std::move(data), options);
}

base::Result<std::string> ReadBounded(base::HttpBodyStream& body, std::string_view prefix, std::string_view what,
                                      std::size_t limit) {
  // One byte past the limit tells a reply that is too long from one that
  // fills it exactly; a cut reply would otherwise pass for a whole one.
  base::Result<std::string> text = body.ReadAll(limit + 1);
  if (!text.ok()) return base::Errorf("{}: {}: {}", prefix, what, base::W{text.error()});
  if (text->size() > limit) {
    return base::Errorf("{}: {}: reply exceeds its size limit of {} bytes", prefix, what, limit);
  }
  return text;
}

base::Result<base::json::Document> ReadReply(base::HttpBodyStream& body, std::string_view prefix,
                                             std::string_view what, ReplyKind kind) {
  const std::size_t limit = kind == ReplyKind::kEmbeddings ? kMaxEmbeddingReplyBytes : kMaxReplyBytes;
  base::Result<std::string> text = ReadBounded(body, prefix, what, limit);
  // ReadBounded has already put prefix and what on this error, so wrapping it again would repeat
  // them.
  if (!text.ok()) return text.error();
  base::json::ParseOptions options;
  if (kind == ReplyKind::kRecords) options = ReplyParseOptions(text->size());
  base::Result<base::json::Document> doc = base::json::ParseFirst(std::move(*text), options);
  if (!doc.ok()) return base::Errorf("{}: {}: {}", prefix, what, base::W{doc.error()});
  return doc;
}

}  // namespace vantry::provider::common
