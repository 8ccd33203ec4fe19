#include "vantry/core/generate.h"

#include <utility>

#include "vantry/core/loop_internal.h"

namespace vantry::core {

base::Result<GenerateResult> GenerateText(const base::Context& ctx, chat::Provider* provider,
                                          const GenerateOptions& opts) {
  if (provider == nullptr) return ErrNoProvider;
  const StopCondition stop = effectiveStopCondition(opts);
  std::vector<chat::Message> conversation = buildBaseMessages(opts);
  std::vector<chat::Tool> tools = toolsToChat(opts.tools);

  GenerateResult result;
  for (std::int64_t step_number = 0;; ++step_number) {
    if (ctx.Done()) return abortedError(ctx);
    chat::Request req = stepRequest(opts, std::move(conversation), tools);
    base::Result<chat::Response> answer = provider->Chat(ctx, req);
    keepToolWireForms(opts.tools, tools, req.tools);
    conversation = std::move(req.messages);
    if (!answer.ok()) return answer.error();
    chat::Response& resp = *answer;

    StepResult step;
    step.step_number = step_number;
    step.tool_calls = toCoreToolCalls(resp.tool_calls);
    step.finish_reason = stepFinishReason(resp.finish_reason, !step.tool_calls.empty());
    step.reasoning = partsReasoning(resp.parts);
    appendSealed(conversation, assistantMessageFromResponse(resp));
    if (!step.tool_calls.empty()) {
      ToolExecution exec = executeToolCalls(ctx, step.tool_calls, opts.tools);
      step.tool_results = std::move(exec.results);
      for (chat::Message& m : exec.messages) appendSealed(conversation, std::move(m));
    }
    step.text = std::move(resp.content);
    step.parts = std::move(resp.parts);
    step.usage = resp.usage;
    step.warnings = std::move(resp.warnings);

    result.tool_calls.insert(result.tool_calls.end(), step.tool_calls.begin(), step.tool_calls.end());
    result.tool_results.insert(result.tool_results.end(), step.tool_results.begin(), step.tool_results.end());
    result.warnings.insert(result.warnings.end(), step.warnings.begin(), step.warnings.end());
    addUsage(result.total_usage, step.usage);
    const bool has_calls = !step.tool_calls.empty();
    result.steps.push_back(std::move(step));

    if (!has_calls || stop(result.steps)) break;
  }
  const StepResult& last = result.steps.back();
  result.finish_reason = last.finish_reason;
  result.text = last.text;
  result.parts = last.parts;
  result.reasoning = last.reasoning;
  return result;
}

}  // namespace vantry::core
