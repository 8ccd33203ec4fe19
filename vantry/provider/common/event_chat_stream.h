// The skeleton of every adapter's chat stream: the checks that open each
// Next, the reading of the body event by event, the warnings that ride on the
// first chunk handed out, and Close. What an event means, and what the end of
// the body gives, is each adapter's.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vantry/chat/types.h"
#include "vantry/provider/common/events.h"

namespace vantry::provider::common {

// A chat stream over one open reply body, read by an EventReader. Not
// thread-safe: one consumer calls Next and Close. The body stays open until
// Close (or the destructor); the first Close closes it, later calls do
// nothing and give no error.
class EventChatStream : public chat::Stream {
 public:
  EventChatStream(EventReader reader, std::vector<chat::Warning> warnings)
      : reader_(std::move(reader)), pending_warnings_(std::move(warnings)) {}
  ~EventChatStream() override { EventChatStream::Close(); }

  // The context's error when it has ended (first, in any state); chat::ErrEOF
  // once the stream is closed or has ended; else the next chunk that an event
  // or the end of the body gives, carrying the warnings no chunk took yet.
  base::Result<chat::Chunk> Next(const base::Context& ctx) final;

  base::Error Close() final {
    if (!closed_) {
      closed_ = true;
      reader_.Close();
    }
    return {};
  }

 protected:
  // What one event gives: a chunk to hand out (Hand), nothing (Nothing: read
  // on), or an error (the stream goes on unless End was called).
  using Step = base::Result<std::optional<chat::Chunk>>;
  static Step Hand(chat::Chunk chunk) { return std::optional<chat::Chunk>(std::move(chunk)); }
  static Step Nothing() { return std::optional<chat::Chunk>(); }

  virtual Step OnEvent(std::string data) = 0;
  // The end of the body, after which the stream has ended: the final chunk,
  // or chat::ErrEOF.
  virtual base::Result<chat::Chunk> OnEnd() = 0;

  // Ends the stream: every later Next gives chat::ErrEOF. For the event that
  // finished the answer or reported the vendor's failure.
  void End() { ended_ = true; }

 private:
  chat::Chunk WithWarnings(chat::Chunk chunk) {
    if (!pending_warnings_.empty()) chunk.warnings = std::exchange(pending_warnings_, {});
    return chunk;
  }

  EventReader reader_;
  std::vector<chat::Warning> pending_warnings_;
  bool closed_ = false;
  bool ended_ = false;
};

}  // namespace vantry::provider::common
