#include "vantry/chat/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace vantry::chat {

base::Error ReadRawJSON(const base::json::Value& v, std::string& out) {
  base::json::RawMessage raw;
  base::Error err = base::json::Decode(v, raw);
  out = std::move(raw.text);
  return err;
}

void ToJSON(base::json::Writer& w, const Tool& t) {
  w.BeginObject();
  w.Member("name", t.name);
  w.MemberOmitEmpty("description", t.description);
  if (!t.parameters.empty()) {
    w.Key("parameters");
    w.Raw(t.parameters);
  }
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, Tool& t) {
  return base::json::DecodeObject(
      v, "Tool",
      {{"name", t.name},
       {"description", t.description},
       {"parameters", [&t](const base::json::Value& p) { return ReadRawJSON(p, t.parameters); }}});
}

void ToJSON(base::json::Writer& w, const ToolCall& c) {
  w.BeginObject();
  w.Member("id", c.id);
  w.Member("name", c.name);
  w.Member("arguments", c.arguments);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, ToolCall& c) {
  return base::json::DecodeObject(v, "ToolCall", {{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
}

void ToJSON(base::json::Writer& w, const ToolCallDelta& d) {
  w.BeginObject();
  w.Member("index", d.index);
  w.MemberOmitEmpty("id", d.id);
  w.MemberOmitEmpty("name", d.name);
  w.MemberOmitEmpty("args_delta", d.args_delta);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, ToolCallDelta& d) {
  return base::json::DecodeObject(
      v, "ToolCallDelta", {{"index", d.index}, {"id", d.id}, {"name", d.name}, {"args_delta", d.args_delta}});
}

void ToJSON(base::json::Writer& w, const ToolChoice& c) {
  w.BeginObject();
  w.Member("type", c.type);
  w.MemberOmitEmpty("name", c.name);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, ToolChoice& c) {
  return base::json::DecodeObject(v, "ToolChoice", {{"type", c.type}, {"name", c.name}});
}

std::vector<ToolCall> AssembleToolCalls(const std::vector<ToolCallDelta>& deltas) {
  std::map<std::int64_t, ToolCall> groups;  // ascending index, negatives first
  for (const ToolCallDelta& d : deltas) {
    ToolCall& g = groups[d.index];
    if (!d.id.empty()) g.id = d.id;
    if (!d.name.empty()) g.name = d.name;
    g.arguments += d.args_delta;
  }
  std::vector<ToolCall> out;
  out.reserve(groups.size());
  for (auto& [index, call] : groups) {
    if (call.id.empty()) call.id = fmt::format("call_{}", index);
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace vantry::chat
