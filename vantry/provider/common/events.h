// The one reader of reply streams: a body cut into events as its vendor
// frames them (server-sent events with or without joined data lines, or one
// event per line), each bounded in size, and the message of a vendor's error
// event.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "vantry/provider/common/reply.h"

namespace vantry::provider::common {

// How a stream's body is cut into events.
enum class Framing {
  // Every line as the body's reader gives it (without "\n" or "\r\n"):
  // NDJSON and line protocols, whose reader skips what it does not read.
  kLines,
  // Every "data:" line is an event of its own: its payload, white space
  // trimmed. Comments, other fields and empty payloads are skipped; "[DONE]"
  // ends the stream.
  kDataLines,
  // The "data:" lines up to an empty line (or the end of the body), each less
  // "data:" and one leading space, with "\n" between every two. Empty lines
  // before any data, comments and other fields are skipped.
  kEvents,
  // As kEvents, with "\n" before a line only when the data gathered so far is
  // not empty.
  kEventsJoinedAfterText,
};

// Reads the events of one reply body. Not thread-safe: one reader.
class EventReader {
 public:
  // `failure` heads every read failure ("groq: stream read"); lines may be
  // `max_line` bytes long.
  EventReader(std::unique_ptr<base::HttpBodyStream> body, std::string failure, Framing framing,
              std::size_t max_line = kMaxReplyBytes)
      : body_(std::move(body)), failure_(std::move(failure)), framing_(framing), max_line_(max_line) {}

  // The data of the next event; nullopt at the end of the body (or of the
  // stream). `ctx` is checked before every line, and its error comes as it
  // is. A failed read is "<failure>: %w"; a line longer than max_line, or the
  // data of one event longer than kMaxReplyBytes, fails so around
  // "event line longer than N bytes: %w" ("event longer than N bytes: %w")
  // wrapping base::ErrLineTooLong.
  base::Result<std::optional<std::string>> Next(const base::Context& ctx);

  // Closes the body; later reads fail. Idempotent.
  void Close() { body_->Close(); }

 private:
  base::Result<std::optional<std::string>> ReadLine();

  std::unique_ptr<base::HttpBodyStream> body_;
  std::string failure_;
  Framing framing_;
  std::size_t max_line_;
};

// The message of an "error" object of a vendor event: its "message" member, or
// the object's sanitised JSON text when it has none; `api_key` redacted.
std::string EventErrorMessage(const base::json::Value& error, std::string_view api_key);

}  // namespace vantry::provider::common
