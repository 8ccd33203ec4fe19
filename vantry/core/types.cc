#include "vantry/core/types.h"

#include <utility>

namespace vantry::core {

std::shared_ptr<Tool> NewTool(std::string name, std::string description, std::string parameters,
                              ExecuteFunc execute) {
  return std::make_shared<Tool>(
      Tool{std::move(name), std::move(description), std::move(parameters), std::move(execute)});
}

void ToJSON(base::json::Writer& w, const Tool& t) {
  ToJSON(w, chat::Tool{.name = t.name, .description = t.description, .parameters = t.parameters});
}

base::Error FromJSON(const base::json::Value& v, Tool& t) {
  chat::Tool def{.name = t.name, .description = t.description, .parameters = t.parameters};
  base::Error err = FromJSON(v, def);
  t.name = std::move(def.name);
  t.description = std::move(def.description);
  t.parameters = std::move(def.parameters);
  return err;
}

void ToJSON(base::json::Writer& w, const ToolCall& c) {
  w.BeginObject();
  w.Member("tool_call_id", c.tool_call_id);
  w.Member("tool_name", c.tool_name);
  w.Member("input", c.input);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, ToolCall& c) {
  return base::json::DecodeObject(
      v, "ToolCall", {{"tool_call_id", c.tool_call_id}, {"tool_name", c.tool_name}, {"input", c.input}});
}

void ToJSON(base::json::Writer& w, const ToolResult& r) {
  w.BeginObject();
  w.Member("tool_call_id", r.tool_call_id);
  w.Member("tool_name", r.tool_name);
  w.Member("output", r.output);
  w.MemberOmitEmpty("error", r.error);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, ToolResult& r) {
  return base::json::DecodeObject(v, "ToolResult",
                                  {{"tool_call_id", r.tool_call_id},
                                   {"tool_name", r.tool_name},
                                   {"output", r.output},
                                   {"error", r.error}});
}

void ToJSON(base::json::Writer& w, const StepResult& s) {
  w.BeginObject();
  w.Member("step_number", s.step_number);
  w.Member("finish_reason", s.finish_reason);
  w.Member("text", s.text);
  chat::WritePartsMember(w, s.parts);
  w.MemberOmitEmpty("reasoning", s.reasoning);
  w.MemberOmitEmpty("tool_calls", s.tool_calls);
  w.MemberOmitEmpty("tool_results", s.tool_results);
  w.Member("usage", s.usage);
  w.MemberOmitEmpty("warnings", s.warnings);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, StepResult& s) {
  return base::json::DecodeObject(
      v, "StepResult",
      {{"step_number", s.step_number},
       {"finish_reason", s.finish_reason},
       {"text", s.text},
       {"parts", [&s](const base::json::Value& p) { return chat::ReadParts(p, s.parts); }},
       {"reasoning", s.reasoning},
       {"tool_calls", s.tool_calls},
       {"tool_results", s.tool_results},
       {"usage", s.usage},
       {"warnings", s.warnings}});
}

void ToJSON(base::json::Writer& w, const GenerateResult& r) {
  w.BeginObject();
  w.Member("finish_reason", r.finish_reason);
  w.Member("text", r.text);
  chat::WritePartsMember(w, r.parts);
  w.MemberOmitEmpty("reasoning", r.reasoning);
  w.MemberOmitEmpty("tool_calls", r.tool_calls);
  w.MemberOmitEmpty("tool_results", r.tool_results);
  w.Member("steps", r.steps);
  w.Member("total_usage", r.total_usage);
  w.MemberOmitEmpty("warnings", r.warnings);
  w.EndObject();
}

}  // namespace vantry::core
