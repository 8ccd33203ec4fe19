// Steps shared by GenerateText and StreamText. Internal to the package: only
// its own sources and tests include this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vantry/chat/types.h"
#include "vantry/core/types.h"

namespace vantry::core {

// StopWhen when set, else StepCountIs(max(MaxSteps, 1)).
StopCondition effectiveStopCondition(const GenerateOptions& opts);

// System message, copies of the given messages, then the prompt as a user turn.
std::vector<chat::Message> buildBaseMessages(const GenerateOptions& opts);

// The chat definitions of every non-empty entry, in the set's order, each
// with the tool's kept wire forms.
std::vector<chat::Tool> toolsToChat(const ToolSet& tools);

// After a call: the wire forms the adapter made of the request's tools
// (`sent`, from toolsToChat(set)) go to `tools`, for the generation's next
// step, and to the set's tools, for later generations.
void keepToolWireForms(const ToolSet& set, std::vector<chat::Tool>& tools, const std::vector<chat::Tool>& sent);

// The request of one step over the conversation so far. The conversation is
// moved into the request; take it back from `messages` after the call.
chat::Request stepRequest(const GenerateOptions& opts, std::vector<chat::Message>&& conversation,
                          const std::vector<chat::Tool>& tools);

std::vector<ToolCall> toCoreToolCalls(const std::vector<chat::ToolCall>& calls);

// The adapter's reason in normalised words; exact, case-sensitive matches.
FinishReason mapFinishReason(std::string_view reason);

// mapFinishReason, then "tool-calls" whenever the step has calls.
FinishReason stepFinishReason(std::string_view reason, bool has_calls);

// The texts of the reasoning parts, joined with no separator.
std::string partsReasoning(const std::optional<chat::Parts>& parts);

chat::Message assistantMessageFromResponse(const chat::Response& resp);

// Appends `m` to the generation's own conversation, sealed (chat::WireCache):
// nothing changes a message the loop appended, so adapters reuse its kept
// wire form without comparing it.
void appendSealed(std::vector<chat::Message>& conversation, chat::Message m);

// Adds prompt, completion and total tokens; the cache counts of `total` stay.
void addUsage(chat::Usage& total, const chat::Usage& step);

// "core: generation aborted: <context error>", matching ErrAborted only.
base::Error abortedError(const base::Context& ctx);

struct ToolExecution {
  std::vector<ToolResult> results;
  std::vector<chat::Message> messages;  // one tool message per result
};

// Runs the calls one after another on the caller's task. A tool failure
// becomes the result's error text and the tool message. Only when a tool fails
// with (a wrap of) the cancellation or deadline error and `ctx` itself has
// ended do the remaining calls stop, this one included, without results.
ToolExecution executeToolCalls(const base::Context& ctx, const std::vector<ToolCall>& calls,
                               const ToolSet& tools);

}  // namespace vantry::core
