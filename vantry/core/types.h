// Records of multi-step generation: executable tools and tool sets, the calls
// the loop executed and their results, the options of a generation, the record
// of each step and of the whole generation, stop conditions, finish reasons and
// the sentinels of the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vantry/chat/types.h"

namespace vantry::core {

inline constexpr base::Sentinel ErrNoProvider{"core: no chat provider configured"};
inline constexpr base::Sentinel ErrToolNotFound{"core: tool not found"};
inline constexpr base::Sentinel ErrToolExecutionFailed{"core: tool execution failed"};
inline constexpr base::Sentinel ErrAborted{"core: generation aborted"};

// The normalised end reason of a step.
using FinishReason = std::string;
inline constexpr char FinishReasonStop[] = "stop";
inline constexpr char FinishReasonLength[] = "length";
inline constexpr char FinishReasonContentFilter[] = "content-filter";
inline constexpr char FinishReasonToolCalls[] = "tool-calls";
inline constexpr char FinishReasonError[] = "error";
inline constexpr char FinishReasonOther[] = "other";

// Runs a tool with the generation's context and the call's JSON arguments
// text; gives the output text or an error whose text goes back to the model.
using ExecuteFunc = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& input)>;

// An executable tool. `parameters` is the JSON Schema text of its input;
// `execute` is never written as JSON. `wire_cache` holds the encoded forms
// adapters made of the tool's definition, handed to every request that offers
// it (a copy of the tool shares the forms made so far); no part of the value.
struct Tool {
  std::string name{};
  std::string description{};
  std::string parameters{};
  ExecuteFunc execute{};
  chat::WireCache wire_cache{};
};

std::shared_ptr<Tool> NewTool(std::string name, std::string description, std::string parameters,
                              ExecuteFunc execute);

// Tools by name; an entry may be empty (nullptr). Each tool is meant to be
// stored under its own name: calls are looked up by the key.
using ToolSet = std::map<std::string, std::shared_ptr<Tool>>;

// A call the model asked for and the loop executed.
struct ToolCall {
  std::string tool_call_id{};
  std::string tool_name{};
  std::string input{};
  bool operator==(const ToolCall&) const = default;
};

// The outcome of one call: `error` holds the failure text, and `output` is
// then empty.
struct ToolResult {
  std::string tool_call_id{};
  std::string tool_name{};
  std::string output{};
  std::string error{};
  bool operator==(const ToolResult&) const = default;
};

struct StepResult {
  std::int64_t step_number = 0;
  FinishReason finish_reason{};
  std::string text{};
  std::optional<chat::Parts> parts{};
  std::string reasoning{};
  std::vector<ToolCall> tool_calls{};
  std::vector<ToolResult> tool_results{};
  chat::Usage usage{};
  std::vector<chat::Warning> warnings{};
};

// True when the generation is to end, given every step so far (the current
// one included). Runs on the generation's task.
using StopCondition = std::function<bool(const std::vector<StepResult>& steps)>;

struct GenerateOptions {
  std::string model{};
  std::string system{};                  // empty: no system message
  std::string prompt{};                  // empty: no user turn after `messages`
  std::vector<chat::Message> messages{}; // read, never changed
  ToolSet tools{};
  std::int64_t max_steps = 0;          // limit of the default stop condition (at least 1)
  float temperature = 0;               // 0: not set
  std::int64_t max_tokens = 0;         // 0: not set
  StopCondition stop_when{};             // when set, replaces the default; max_steps is ignored
  chat::ProviderOptions provider_options{};
};

struct GenerateResult {
  FinishReason finish_reason{};
  std::string text{};
  std::optional<chat::Parts> parts{};
  std::string reasoning{};
  std::vector<ToolCall> tool_calls{};      // of all steps
  std::vector<ToolResult> tool_results{};  // of all steps
  std::vector<StepResult> steps{};
  chat::Usage total_usage{};               // prompt, completion and total summed; cache counts 0
  std::vector<chat::Warning> warnings{};   // of all steps
};

// JSON forms; `execute` is never written. GenerateResult is written only.
void ToJSON(base::json::Writer& w, const Tool& t);
base::Error FromJSON(const base::json::Value& v, Tool& t);
void ToJSON(base::json::Writer& w, const ToolCall& c);
base::Error FromJSON(const base::json::Value& v, ToolCall& c);
void ToJSON(base::json::Writer& w, const ToolResult& r);
base::Error FromJSON(const base::json::Value& v, ToolResult& r);
void ToJSON(base::json::Writer& w, const StepResult& s);
base::Error FromJSON(const base::json::Value& v, StepResult& s);
void ToJSON(base::json::Writer& w, const GenerateResult& r);

}  // namespace vantry::core
