// Package-internal helpers of the workflow engine, shared with the stages and
// the built-in workflows of this package and with its tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/workflow/workflow.h"

namespace ostrel::workflow {

// How long the closing store and forge calls of a run may take once the
// run's own context has ended.
inline constexpr std::chrono::seconds kClosingTimeout{10};

// Calls the stage under the script fault guard labelled with its name: a
// fault in its error, or an exception it throws, becomes the guard's error
// "yaegi: <name> panicked: <value>". Every other error is returned as it is.
base::Error CallStage(const base::Context& ctx, const Stage& stage, TaskContext& tc);

// The fault of Go's call through a nil pointer, for a stage that needs a
// service the task context does not hold; CallStage names the stage.
base::Error NilDereference();

// The first n bytes of text followed by "\n…(truncated)" when it is longer;
// the text unchanged otherwise. The cut may split a UTF-8 sequence (the JSON
// writer then shows U+FFFD, as Go's does).
std::string Clip(std::string_view text, std::size_t n);

// A Markdown fenced block holding text verbatim: the fence line, text, the
// fence line. The fence is one backtick longer than the longest run of
// backticks in text (at least three), so that text from models, gates or
// tests can never close it early.
std::string FencedBlock(std::string_view text);

// The state label of an outcome status: "pr_open" the label of state "pr",
// "waiting_human" of "waiting", "parked" of "parked", "dead" of "dead" (each
// configured or default); every other status none.
std::string StateLabelFor(const config::Dispatch& dispatch, std::string_view status);

// The comment posted on the issue of a parked task.
std::string ParkComment(std::string_view reason);

// The first registered workflow of the label text's kinds, in label order.
std::optional<Workflow> WorkflowForLabels(const Registry& registry, std::string_view labels);

}  // namespace ostrel::workflow
