// Tool definitions offered to a model, the calls a model asks for, streamed
// fragments of those calls and how they are joined back into whole calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "vantry/chat/wire_cache.h"

namespace vantry::chat {

// A tool as offered to a model. `parameters` is a JSON Schema object held as
// raw JSON text and embedded as JSON in the record's JSON form.
struct Tool {
  std::string name{};
  std::string description{};
  std::string parameters{};
  // Encoded forms adapters keep between calls; no part of the value.
  WireCache wire_cache{};
  bool operator==(const Tool&) const = default;
};

// A call the model asks for; `arguments` is the JSON arguments text, never
// parsed here.
struct ToolCall {
  std::string id{};
  std::string name{};
  std::string arguments{};
  bool operator==(const ToolCall&) const = default;
};

// One streamed fragment of a tool call; fragments with the same index form one call.
struct ToolCallDelta {
  std::int64_t index = 0;
  std::string id{};
  std::string name{};
  std::string args_delta{};
  bool operator==(const ToolCallDelta&) const = default;
};

using ToolChoiceType = std::string;
inline constexpr char ToolChoiceAuto[] = "auto";
inline constexpr char ToolChoiceNone[] = "none";
inline constexpr char ToolChoiceRequired[] = "required";
inline constexpr char ToolChoiceTool[] = "tool";

struct ToolChoice {
  ToolChoiceType type{};
  std::string name{};  // the tool to call when type is ToolChoiceTool
  bool operator==(const ToolChoice&) const = default;
};

// JSON forms: Tool writes "parameters" as embedded JSON (compacted, left out
// when empty); ToolCall writes "arguments" as a JSON string.
void ToJSON(base::json::Writer& w, const Tool& t);
base::Error FromJSON(const base::json::Value& v, Tool& t);
void ToJSON(base::json::Writer& w, const ToolCall& c);
base::Error FromJSON(const base::json::Value& v, ToolCall& c);
void ToJSON(base::json::Writer& w, const ToolCallDelta& d);
base::Error FromJSON(const base::json::Value& v, ToolCallDelta& d);
void ToJSON(base::json::Writer& w, const ToolChoice& c);
base::Error FromJSON(const base::json::Value& v, ToolChoice& c);

// Reads a raw JSON member (such as a tool's "parameters") as its source text.
base::Error ReadRawJSON(const base::json::Value& v, std::string& out);

// Joins streamed fragments into whole calls, in ascending index order: the last
// non-empty id and name of an index win, argument pieces are appended in
// arrival order, and an index that never got an id is named "call_<index>".
// No fragments give no calls. Never fails.
std::vector<ToolCall> AssembleToolCalls(const std::vector<ToolCallDelta>& deltas);

}  // namespace vantry::chat
