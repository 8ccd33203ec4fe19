#include "vantry/provider/chatcompletions/stream.h"

#include <optional>
#include <utility>

#include "vantry/chat/errors.h"
#include "vantry/provider/chatcompletions/support.h"

namespace vantry::provider::chatcompletions {
namespace {

bool HasText(const chat::Chunk& c) {
  return !c.delta.empty() || !c.reasoning_delta.empty() || !c.tool_call_deltas.empty();
}

class EventStream final : public chat::Stream {
 public:
  EventStream(std::unique_ptr<base::HttpBodyStream> body, std::string prefix,
              std::unique_ptr<EventDecoder> decoder, std::vector<chat::Warning> warnings, StreamRules rules)
      : reader_(std::move(body), std::move(prefix)),
        decoder_(std::move(decoder)),
        rules_(rules),
        pending_warnings_(std::move(warnings)) {}

  ~EventStream() override { Close(); }

  base::Error Close() override {
    if (!closed_) {
      closed_ = true;
      reader_.Close();
    }
    return {};
  }

  base::Result<chat::Chunk> Next(const base::Context& ctx) override {
    if (base::Error err = ctx.Err()) return err;
    if (closed_ || finished_) return chat::ErrEOF;
    const bool per_event = rules_.usage == StreamUsage::kPerEvent;
    for (;;) {
      base::Result<std::optional<std::string>> data = reader_.Next(ctx);
      if (!data.ok()) return data.error();
      if (!data->has_value()) {
        finished_ = true;
        return FinalChunk();
      }
      base::Result<StreamEvent> event = decoder_->Decode(std::move(**data));
      if (!event.ok()) return event.error();
      if (event->terminal) {
        finished_ = true;
        done_emitted_ = true;
        return event->terminal;
      }
      chat::Chunk& chunk = event->chunk;
      if (chunk.usage) pending_usage_ = chunk.usage;
      if (!per_event) chunk.usage.reset();
      if (!event->ok) continue;
      if (rules_.holds_final && chunk.done) {
        buffered_final_ = chat::Chunk{.role = chunk.role,
                                      .finish_reason = chunk.finish_reason,
                                      .usage = per_event ? chunk.usage : pending_usage_,
                                      .done = true};
        if (!HasText(chunk)) continue;
        chunk.done = false;
        chunk.finish_reason.clear();
        chunk.usage.reset();
        return AttachWarnings(std::move(chunk));
      }
      if (per_event && buffered_final_ && chunk.usage && !HasText(chunk)) continue;
      if (chunk.done) {
        finished_ = true;
        done_emitted_ = true;
        if (!chunk.usage) chunk.usage = pending_usage_;
      }
      return AttachWarnings(std::move(chunk));
    }
  }

 private:
  chat::Chunk AttachWarnings(chat::Chunk chunk) {
    if (!pending_warnings_.empty()) chunk.warnings = std::exchange(pending_warnings_, {});
    return chunk;
  }

  base::Result<chat::Chunk> FinalChunk() {
    if (buffered_final_) {
      chat::Chunk final_chunk = std::move(*buffered_final_);
      buffered_final_.reset();
      if (!final_chunk.usage) final_chunk.usage = pending_usage_;
      done_emitted_ = true;
      return AttachWarnings(std::move(final_chunk));
    }
    if (done_emitted_) return chat::ErrEOF;
    done_emitted_ = true;
    return AttachWarnings(chat::Chunk{.usage = pending_usage_, .done = true});
  }

  EventReader reader_;
  std::unique_ptr<EventDecoder> decoder_;
  StreamRules rules_;
  bool closed_ = false;
  bool finished_ = false;
  bool done_emitted_ = false;
  std::optional<chat::Usage> pending_usage_;
  std::vector<chat::Warning> pending_warnings_;
  std::optional<chat::Chunk> buffered_final_;
};

}  // namespace

std::unique_ptr<chat::Stream> NewEventStream(std::unique_ptr<base::HttpBodyStream> body, std::string prefix,
                                             std::unique_ptr<EventDecoder> decoder,
                                             std::vector<chat::Warning> warnings, StreamRules rules) {
  return std::make_unique<EventStream>(std::move(body), std::move(prefix), std::move(decoder),
                                       std::move(warnings), rules);
}

}  // namespace vantry::provider::chatcompletions
