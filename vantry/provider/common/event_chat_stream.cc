/*
 * Pulls events from the reader until one yields a chunk or an error, and turns the end of the body
 * into a single call of OnEnd.
 */
#include "vantry/provider/common/event_chat_stream.h"

#include "vantry/chat/errors.h"

namespace vantry::provider::common {

base::Result<chat::Chunk> EventChatStream::Next(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  if (closed_ || ended_) return chat::ErrEOF;
  for (;;) {
    base::Result<std::optional<std::string>> data = reader_.Next(ctx);
    if (!data.ok()) return data.error();
    if (!data->has_value()) {
      // Set before OnEnd runs, so even when that fails the next call gives ErrEOF.
      ended_ = true;
      base::Result<chat::Chunk> last = OnEnd();
      if (!last.ok()) return last.error();
      return WithWarnings(std::move(*last));
    }
    Step chunk = OnEvent(std::move(**data));
    if (!chunk.ok()) return chunk.error();
    if (chunk->has_value()) return WithWarnings(std::move(**chunk));
  }
}

}  // namespace vantry::provider::common
