#include "vantry/core/loop_internal.h"

#include <limits>
#include <utility>

#include "base/numeric.h"
#include "base/text.h"
#include "vantry/core/stop.h"

namespace vantry::core {

StopCondition effectiveStopCondition(const GenerateOptions& opts) {
  if (opts.stop_when) return opts.stop_when;
  return StepCountIs(opts.max_steps < 1 ? 1 : opts.max_steps);
}

std::vector<chat::Message> buildBaseMessages(const GenerateOptions& opts) {
  std::vector<chat::Message> out;
  out.reserve(opts.messages.size() + 2);
  if (!opts.system.empty()) out.push_back(chat::Message{.role = chat::RoleSystem, .content = opts.system});
  out.insert(out.end(), opts.messages.begin(), opts.messages.end());
  if (!opts.prompt.empty()) out.push_back(chat::Message{.role = chat::RoleUser, .content = opts.prompt});
  return out;
}

std::vector<chat::Tool> toolsToChat(const ToolSet& tools) {
  std::vector<chat::Tool> out;
  for (const auto& [key, tool] : tools) {
    if (!tool) continue;
    out.push_back(chat::Tool{.name = tool->name,
                             .description = tool->description,
                             .parameters = tool->parameters,
                             .wire_cache = tool->wire_cache});
  }
  return out;
}

void keepToolWireForms(const ToolSet& set, std::vector<chat::Tool>& tools, const std::vector<chat::Tool>& sent) {
  std::size_t i = 0;
  for (const auto& [key, tool] : set) {
    if (!tool) continue;
    if (i >= tools.size() || i >= sent.size()) return;
    tools[i].wire_cache = sent[i].wire_cache;
    tool->wire_cache = sent[i].wire_cache;
    ++i;
  }
}

chat::Request stepRequest(const GenerateOptions& opts, std::vector<chat::Message>&& conversation,
                          const std::vector<chat::Tool>& tools) {
  chat::Request req;
  req.model = opts.model;
  req.messages = std::move(conversation);
  req.max_tokens = opts.max_tokens;
  req.temperature = opts.temperature;
  req.tools = tools;
  req.provider_options = opts.provider_options;
  return req;
}

std::vector<ToolCall> toCoreToolCalls(const std::vector<chat::ToolCall>& calls) {
  std::vector<ToolCall> out;
  out.reserve(calls.size());
  for (const chat::ToolCall& c : calls) {
    out.push_back(ToolCall{.tool_call_id = c.id, .tool_name = c.name, .input = c.arguments});
  }
  return out;
}

FinishReason mapFinishReason(std::string_view reason) {
  if (reason.empty() || reason == "stop" || reason == "end_turn") return FinishReasonStop;
  if (reason == "length" || reason == "max_tokens") return FinishReasonLength;
  if (reason == "safety" || reason == "content-filter" || reason == "content_filter") {
    return FinishReasonContentFilter;
  }
  if (reason == "tool_use" || reason == "tool-calls" || reason == "tool_calls") return FinishReasonToolCalls;
  if (reason == "error") return FinishReasonError;
  return FinishReasonOther;
}

FinishReason stepFinishReason(std::string_view reason, bool has_calls) {
  return has_calls ? FinishReason(FinishReasonToolCalls) : mapFinishReason(reason);
}

std::string partsReasoning(const std::optional<chat::Parts>& parts) {
  std::string out;
  if (!parts) return out;
  for (const chat::Part& p : *parts) {
    if (const auto* r = std::get_if<chat::ReasoningPart>(&p)) out += r->text;
  }
  return out;
}

chat::Message assistantMessageFromResponse(const chat::Response& resp) {
  chat::Message m;
  m.role = chat::RoleAssistant;
  m.content = resp.content;
  m.parts = resp.parts;
  m.tool_calls = resp.tool_calls;
  m.provider_options = resp.provider_metadata;
  return m;
}

void appendSealed(std::vector<chat::Message>& conversation, chat::Message m) {
  conversation.push_back(std::move(m));
  conversation.back().wire_cache.Seal();
}

void addUsage(chat::Usage& total, const chat::Usage& step) {
  total.prompt_tokens = base::SaturatingAdd(total.prompt_tokens, step.prompt_tokens);
  total.completion_tokens = base::SaturatingAdd(total.completion_tokens, step.completion_tokens);
  total.total_tokens = base::SaturatingAdd(total.total_tokens, step.total_tokens);
}

base::Error abortedError(const base::Context& ctx) {
  return base::Errorf("{}: {}", base::W{ErrAborted}, ctx.Err());
}

ToolExecution executeToolCalls(const base::Context& ctx, const std::vector<ToolCall>& calls,
                               const ToolSet& tools) {
  ToolExecution out;
  out.results.reserve(calls.size());
  out.messages.reserve(calls.size());
  for (const ToolCall& call : calls) {
    ToolResult result{.tool_call_id = call.tool_call_id, .tool_name = call.tool_name};
    auto it = tools.find(call.tool_name);
    const Tool* tool = it == tools.end() ? nullptr : it->second.get();
    if (tool == nullptr) {
      result.error = fmt::format("{}: {}", ErrToolNotFound, base::Quote(call.tool_name));
    } else if (!tool->execute) {
      result.error = fmt::format("{}: tool {} has no Execute function", ErrToolExecutionFailed,
                                 base::Quote(call.tool_name));
    } else {
      base::Result<std::string> got = tool->execute(ctx, call.input);
      if (!got.ok()) {
        base::Error err = got.error();
        // A tool cut short by the generation's own end stops the step; a tool
        // that timed out on its own is an ordinary failure the model must see,
        // or the next request would leave this call unanswered.
        bool ctx_error = base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
        if (ctx_error && ctx.Done()) break;
        result.error = err.message();
      } else {
        result.output = std::move(got).value();
      }
    }
    out.messages.push_back(chat::Message{
        .role = chat::RoleTool,
        .content = result.error.empty() ? result.output : result.error,
        .name = call.tool_name,
        .tool_call_id = call.tool_call_id,
    });
    out.results.push_back(std::move(result));
  }
  return out;
}

}  // namespace vantry::core
