// Streaming text generation: the multi-step loop of GenerateText, reading each
// model answer as a chat Stream and handing every event out as it happens on a
// bounded channel of StreamParts, with a lossy channel of the answer text and
// two futures for the total usage and the final finish reason.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vantry/chat/types.h"
#include "vantry/core/types.h"

namespace vantry::core {

// Capacity of each channel of a stream.
inline constexpr std::size_t streamBufferSize = 64;

// The channels of a stream (base/channel.h).
template <typename T>
using Channel = base::Channel<T>;
template <typename T>
using Receiver = base::Receiver<T>;

using StreamPartType = std::string;
inline constexpr char StreamPartStartStep[] = "start-step";
inline constexpr char StreamPartTextDelta[] = "text-delta";
inline constexpr char StreamPartReasoningDelta[] = "reasoning-delta";
inline constexpr char StreamPartWarning[] = "warning";
inline constexpr char StreamPartToolCall[] = "tool-call";
inline constexpr char StreamPartToolResult[] = "tool-result";
inline constexpr char StreamPartFinishStep[] = "finish-step";
inline constexpr char StreamPartFinish[] = "finish";
inline constexpr char StreamPartError[] = "error";
inline constexpr char StreamPartAbort[] = "abort";

// One event of a streamed generation; each type sets only its own fields.
struct StreamPart {
  StreamPartType type{};
  std::string text_delta{};                  // "text-delta"
  std::string reasoning_delta{};             // "reasoning-delta"
  std::optional<ToolCall> tool_call{};       // "tool-call"
  std::optional<ToolResult> tool_result{};   // "tool-result"
  std::optional<chat::Warning> warning{};    // "warning"
  base::Error error{};                       // "error", "abort"; written as its text
  std::string error_string{};                // only on parts read from JSON
  std::optional<StepResult> step_result{};   // "finish-step"
  FinishReason finish_reason{};              // "finish"
  std::optional<chat::Usage> total_usage{};  // "finish"
};

// JSON form: keys in field order, empty ones left out but "type"; "error"
// holds the text of `error` when set, whatever `error_string` holds. Reading
// a non-empty "error" sets `error_string` and makes `error` a plain error with
// that text.
void ToJSON(base::json::Writer& w, const StreamPart& p);
base::Error FromJSON(const base::json::Value& v, StreamPart& p);

struct UsageOutcome {
  chat::Usage usage{};
  base::Error error{};
};
struct ReasonOutcome {
  FinishReason reason{};
  base::Error error{};
};

// Wait until the generation has ended (or `ctx` ends: then zero values and
// ctx's error) and give the total usage or final reason with the generation's
// error. Callable any number of times from any task, also after the
// StreamResult is gone.
using UsageFuture = std::function<UsageOutcome(const base::Context& ctx)>;
using ReasonFuture = std::function<ReasonOutcome(const base::Context& ctx)>;

namespace internal {
class StreamTasks;
}

// What StreamText gives. Read full_stream to its end: it is the only
// back-pressure of the generation. text_stream is lossy: texts that find it
// full are dropped. Destroying the result ends the generation early: its
// context is cancelled, both channels are abandoned, and its task is
// joined before the destructor returns. Move-only.
class StreamResult {
 public:
  StreamResult();
  StreamResult(StreamResult&&) noexcept;
  StreamResult& operator=(StreamResult&&) noexcept;
  ~StreamResult();

  Receiver<StreamPart> full_stream{};
  Receiver<std::string> text_stream{};
  UsageFuture usage{};
  ReasonFuture finish_reason{};

 private:
  friend base::Result<StreamResult> StreamText(const base::Context&, std::shared_ptr<chat::Provider>,
                                               GenerateOptions);
  std::unique_ptr<internal::StreamTasks> tasks_;
};

// Starts a streamed generation in a task of its own and returns at once.
// The provider is shared with the generation's tasks until they end. The only
// error is ErrNoProvider, when provider is null; every later failure travels in
// the parts ("error", "abort") and the futures.
base::Result<StreamResult> StreamText(const base::Context& ctx, std::shared_ptr<chat::Provider> provider,
                                      GenerateOptions opts);

}  // namespace vantry::core
