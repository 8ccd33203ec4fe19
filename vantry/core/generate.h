// Multi-step text generation: sends the conversation to a chat provider, runs
// the tools the model asks for one after another on the caller's task, feeds
// their output back and repeats until the model answers without tool calls or
// the stop condition holds.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "vantry/chat/types.h"
#include "vantry/core/stop.h"
#include "vantry/core/types.h"

namespace vantry::core {

// Runs a generation on the caller's task. `provider` is borrowed for the call;
// the options' messages and tools are read, never changed.
// Errors: ErrNoProvider itself when provider is null; an error wrapping
// ErrAborted ("core: generation aborted: <context error>") when the context
// has ended at the start of a step; a failed Chat's error unchanged. On error
// no partial result is given. Tool failures are not errors: they go back to
// the model as tool messages.
base::Result<GenerateResult> GenerateText(const base::Context& ctx, chat::Provider* provider,
                                          const GenerateOptions& opts);

}  // namespace vantry::core
