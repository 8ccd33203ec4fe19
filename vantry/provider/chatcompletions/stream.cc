/*
 * Turns decoded stream events into chat chunks and decides which go out at once, which wait and
 * where token usage lands. OnEvent decodes one payload, notes its usage in pending_usage_, then
 * drops, splits or hands on the chunk; a finish chunk may be parked in buffered_final_. OnEnd
 * builds the closing chunk from those two fields, so usage that trails the finish event can still
 * reach it.
 */
#include "vantry/provider/chatcompletions/stream.h"

#include <optional>
#include <utility>

#include "vantry/chat/errors.h"
#include "vantry/provider/common/event_chat_stream.h"

namespace vantry::provider::chatcompletions {
namespace {

bool HasText(const chat::Chunk& c) {
  return !c.delta.empty() || !c.reasoning_delta.empty() || !c.tool_call_deltas.empty();
}

class EventStream final : public common::EventChatStream {
 public:
  EventStream(common::EventReader reader, std::unique_ptr<EventDecoder> decoder, std::vector<chat::Warning> warnings,
              StreamRules rules)
      : EventChatStream(std::move(reader), std::move(warnings)), decoder_(std::move(decoder)), rules_(rules) {}

 private:
  Step OnEvent(std::string data) override {
    base::Result<StreamEvent> event = decoder_->Decode(std::move(data));
    if (!event.ok()) return event.error();
    if (event->terminal) {
      End();
      return event->terminal;
    }
    const bool per_event = rules_.usage == StreamUsage::kPerEvent;
    chat::Chunk& chunk = event->chunk;
    // Noted before the ok test, so an event that yields no chunk still contributes its usage.
    if (chunk.usage) pending_usage_ = chunk.usage;
    if (!per_event) chunk.usage.reset();
    if (!event->ok) return Nothing();
    if (rules_.holds_final && chunk.done) {
      // Usage seen later reaches the final chunk just when none is stored here: under kFinalOnly,
      // 10 tokens before the finish and 12 after it leave 10. A second finish event replaces the
      // whole buffer.
      buffered_final_ = chat::Chunk{.role = chunk.role,
                                    .finish_reason = chunk.finish_reason,
                                    .usage = per_event ? chunk.usage : pending_usage_,
                                    .done = true};
      if (!HasText(chunk)) return Nothing();
      chunk.done = false;
      chunk.finish_reason.clear();
      chunk.usage.reset();
      return Hand(std::move(chunk));
    }
    // The usage is already in pending_usage_, where OnEnd can take it; a chunk with text still
    // goes out with its own.
    if (per_event && buffered_final_ && chunk.usage && !HasText(chunk)) return Nothing();
    if (chunk.done) {
      End();
      // Under kFinalOnly the usage was cleared above, so the last one seen is put back here.
      if (!chunk.usage) chunk.usage = pending_usage_;
    }
    return Hand(std::move(chunk));
  }

  // The held-back final chunk, else one of the last usage alone.
  base::Result<chat::Chunk> OnEnd() override {
    if (buffered_final_) {
      chat::Chunk final_chunk = std::move(*buffered_final_);
      if (!final_chunk.usage) final_chunk.usage = pending_usage_;
      return final_chunk;
    }
    return chat::Chunk{.usage = pending_usage_, .done = true};
  }

  std::unique_ptr<EventDecoder> decoder_;
  StreamRules rules_;
  std::optional<chat::Usage> pending_usage_;
  std::optional<chat::Chunk> buffered_final_;
};

}  // namespace

std::unique_ptr<chat::Stream> NewEventStream(std::unique_ptr<base::HttpBodyStream> body, std::string_view prefix,
                                             std::unique_ptr<EventDecoder> decoder,
                                             std::vector<chat::Warning> warnings, StreamRules rules) {
  common::EventReader reader(std::move(body), fmt::format("{}: stream read", prefix), common::Framing::kDataLines);
  return std::make_unique<EventStream>(std::move(reader), std::move(decoder), std::move(warnings), rules);
}

}  // namespace vantry::provider::chatcompletions
