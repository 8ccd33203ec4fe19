// The chat stream over a server-sent event stream of the OpenAI style (one
// JSON event per "data:" line, "[DONE]" at the end), which the family and both
// wire APIs of the OpenAI adapter read: what each event means is its
// decoder's; when chunks are handed out, held back or merged is the stream's.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "vantry/chat/types.h"

namespace vantry::provider::chatcompletions {

// One stream event as its decoder read it.
struct StreamEvent {
  chat::Chunk chunk;
  bool ok = false;       // false: the event yields no chunk (its usage still counts)
  base::Error terminal;  // the vendor reported a failure: Next gives it and the stream ends
};

// Reads the events of one stream, one at a time; may remember what earlier
// events said. Not thread-safe: it belongs to its stream.
class EventDecoder {
 public:
  virtual ~EventDecoder() = default;
  // A failure is a decoding error of this one event; the stream goes on.
  virtual base::Result<StreamEvent> Decode(std::string data) = 0;
};

// How a stream hands out the usage its events carry.
enum class StreamUsage {
  // Every usage is kept for the final chunk alone, which takes the last usage
  // seen when its finish reason arrived, else the last seen at the end.
  kFinalOnly,
  // A chunk carries the usage of its own event; while the final chunk is held
  // back, a later event of usage alone is merged into it (the last usage seen
  // at the end, when the finish event carried none).
  kPerEvent,
};

struct StreamRules {
  // The chunk whose done flag is set is held back until the end of the
  // stream; text it carries is handed out at once without the flag.
  bool holds_final = true;
  StreamUsage usage = StreamUsage::kFinalOnly;
};

// A stream over `body` whose events `decoder` reads; read failures are
// "<prefix>: stream read: %w". The warnings ride on the first chunk handed out.
// Every stream that reaches its end hands out one final chunk (done set);
// after it, after a failure the vendor reported and after Close, Next gives
// chat::ErrEOF, or the context's error when it has ended.
std::unique_ptr<chat::Stream> NewEventStream(std::unique_ptr<base::HttpBodyStream> body, std::string_view prefix,
                                             std::unique_ptr<EventDecoder> decoder,
                                             std::vector<chat::Warning> warnings, StreamRules rules);

}  // namespace vantry::provider::chatcompletions
