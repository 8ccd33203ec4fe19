#include "internal/agentexec/protocol.h"

#include <fmt/format.h>

#include <string_view>

namespace ostrel::agentexec {

namespace json = base::json;

// Go's type names, for decoding errors that name a list or map of records.
std::string_view GoName(const Command*) { return "agentexec.Command"; }
std::string_view GoName(const CaptureTool*) { return "agentexec.CaptureTool"; }
std::string_view GoName(const PluginSpec*) { return "agentexec.PluginSpec"; }
std::string_view GoName(const Request*) { return "agentexec.Request"; }
std::string_view GoName(const Provider*) { return "agentexec.Provider"; }

namespace {

// An integer field whose Go type is not int (int64, time.Duration): the same
// rules, with that type named in errors.
std::function<base::Error(const json::Value&)> IntAs(std::int64_t& out, std::string_view go_type) {
  return [&out, go_type](const json::Value& v) -> base::Error {
    if (base::Error err = json::Decode(v, out); !err) return {};
    if (v.is_number()) return json::TypeError("number " + std::string(v.raw()), go_type);
    return json::TypeError(v.KindName(), go_type);
  };
}

// A list Go writes without omitempty: null when nil.
void ListOrNull(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
  } else {
    json::Write(w, list);
  }
}

}  // namespace

base::Error Request::Validate() const {
  if (version != ProtocolVersion) {
    return base::Error::New(
        fmt::format("agent protocol version {} is unsupported (want {})", version, ProtocolVersion));
  }
  if (task_id <= 0) return base::Error::New("agent request task_id must be positive");
  if (attempt <= 0) return base::Error::New("agent request attempt must be positive");
  if (stage.empty()) return base::Error::New("agent request stage is required");
  if (model.empty()) return base::Error::New("agent request model is required");
  return {};
}

base::Error Result::ValidateFor(const Request& req) const {
  if (version != ProtocolVersion) {
    return base::Error::New(
        fmt::format("agent result protocol version {} is unsupported (want {})", version, ProtocolVersion));
  }
  if (task_id != req.task_id || attempt != req.attempt || stage != req.stage) {
    return base::Error::New(fmt::format("agent result identity {}/{}/{} does not match request {}/{}/{}", task_id,
                                        attempt, stage, req.task_id, req.attempt, req.stage));
  }
  if (status.empty()) return base::Error::New("agent result status is required");
  return {};
}

void ToJSON(json::Writer& w, const Command& c) {
  w.BeginObject();
  w.Member("name", c.name);
  ListOrNull(w, "argv", c.argv);
  w.MemberOmitEmpty("expect_failure", c.expect_failure);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Command& c) {
  return json::DecodeObject(v, "agentexec.Command",
                            {{"name", c.name}, {"argv", c.argv}, {"expect_failure", c.expect_failure}});
}

void ToJSON(json::Writer& w, const Budget& b) {
  w.BeginObject();
  w.MemberOmitEmpty("max_steps", b.max_steps);
  w.MemberOmitEmpty("max_tokens", b.max_tokens);
  w.MemberOmitEmpty("wall_clock", static_cast<std::int64_t>(b.wall_clock.count()));
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Budget& b) {
  std::int64_t wall = b.wall_clock.count();
  const auto wall_fn = IntAs(wall, "time.Duration");
  base::Error err =
      json::DecodeObject(v, "agentexec.Budget", {{"max_steps", b.max_steps}, {"max_tokens", b.max_tokens}, {"wall_clock", wall_fn}});
  b.wall_clock = base::Duration(wall);
  return err;
}

void ToJSON(json::Writer& w, const Gate& g) {
  w.BeginObject();
  w.MemberOmitEmpty("commands", g.commands);
  w.MemberOmitEmpty("max_consecutive_failures", g.max_consecutive_failures);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Gate& g) {
  return json::DecodeObject(v, "agentexec.Gate",
                            {{"commands", g.commands}, {"max_consecutive_failures", g.max_consecutive_failures}});
}

void ToJSON(json::Writer& w, const Protection& p) {
  w.BeginObject();
  w.MemberOmitEmpty("suffixes", p.suffixes);
  w.MemberOmitEmpty("globs", p.globs);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Protection& p) {
  return json::DecodeObject(v, "agentexec.Protection", {{"suffixes", p.suffixes}, {"globs", p.globs}});
}

void ToJSON(json::Writer& w, const CaptureTool& c) {
  w.BeginObject();
  w.Member("name", c.name);
  w.MemberOmitEmpty("description", c.description);
  w.MemberOmitEmpty("parameters", c.parameters);
  w.MemberOmitEmpty("required_fields", c.required_fields);
  w.MemberOmitEmpty("non_empty_strings", c.non_empty_strings);
  w.MemberOmitEmpty("boolean_fields", c.boolean_fields);
  w.MemberOmitEmpty("max_calls", c.max_calls);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, CaptureTool& c) {
  return json::DecodeObject(v, "agentexec.CaptureTool",
                            {{"name", c.name},
                             {"description", c.description},
                             {"parameters", c.parameters},
                             {"required_fields", c.required_fields},
                             {"non_empty_strings", c.non_empty_strings},
                             {"boolean_fields", c.boolean_fields},
                             {"max_calls", c.max_calls}});
}

void ToJSON(json::Writer& w, const PluginSpec& p) {
  w.BeginObject();
  w.Member("name", p.name);
  w.Member("src", p.src);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, PluginSpec& p) {
  return json::DecodeObject(v, "agentexec.PluginSpec", {{"name", p.name}, {"src", p.src}});
}

void ToJSON(json::Writer& w, const Request& r) {
  w.BeginObject();
  w.Member("version", r.version);
  w.Member("task_id", r.task_id);
  w.Member("attempt", r.attempt);
  w.Member("stage", r.stage);
  w.MemberOmitEmpty("workflow", r.workflow);
  w.Member("model", r.model);
  w.Member("mission", r.mission);
  w.MemberOmitEmpty("extra_rules", r.extra_rules);
  w.MemberOmitEmpty("read_only", r.read_only);
  w.Member("budget", r.budget);
  w.Member("gate", r.gate);
  w.MemberOmitEmpty("preflight", r.preflight);
  w.Member("protection", r.protection);
  w.MemberOmitEmpty("notes", r.notes);
  w.MemberOmitEmpty("capture_tools", r.capture_tools);
  w.MemberOmitEmpty("plugins", r.plugins);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Request& r) {
  const auto task_id = IntAs(r.task_id, "int64");
  return json::DecodeObject(v, "agentexec.Request",
                            {{"version", r.version},
                             {"task_id", task_id},
                             {"attempt", r.attempt},
                             {"stage", r.stage},
                             {"workflow", r.workflow},
                             {"model", r.model},
                             {"mission", r.mission},
                             {"extra_rules", r.extra_rules},
                             {"read_only", r.read_only},
                             {"budget", r.budget},
                             {"gate", r.gate},
                             {"preflight", r.preflight},
                             {"protection", r.protection},
                             {"notes", r.notes},
                             {"capture_tools", r.capture_tools},
                             {"plugins", r.plugins}});
}

void ToJSON(json::Writer& w, const Provider& p) {
  w.BeginObject();
  w.Member("class", p.class_name);
  w.MemberOmitEmpty("api_key_env", p.api_key_env);
  w.MemberOmitEmpty("base_url", p.base_url);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Provider& p) {
  return json::DecodeObject(v, "agentexec.Provider",
                            {{"class", p.class_name}, {"api_key_env", p.api_key_env}, {"base_url", p.base_url}});
}

void ToJSON(json::Writer& w, const AgentRequestMessage& m) {
  w.BeginObject();
  w.Member("task_id", m.task_id);
  w.Member("attempt", m.attempt);
  w.Member("stage", m.stage);
  w.MemberOmitEmpty("workflow", m.workflow);
  w.MemberOmitEmpty("channel", m.channel);
  w.Member("workspace", m.workspace);
  w.Member("request", m.request);
  w.MemberOmitEmpty("stages", m.stages);
  w.MemberOmitEmpty("providers", m.providers);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, AgentRequestMessage& m) {
  const auto task_id = IntAs(m.task_id, "int64");
  return json::DecodeObject(v, "agentexec.AgentRequestMessage",
                            {{"task_id", task_id},
                             {"attempt", m.attempt},
                             {"stage", m.stage},
                             {"workflow", m.workflow},
                             {"channel", m.channel},
                             {"workspace", m.workspace},
                             {"request", m.request},
                             {"stages", m.stages},
                             {"providers", m.providers}});
}

void ToJSON(json::Writer& w, const Result& r) {
  w.BeginObject();
  w.Member("version", r.version);
  w.Member("task_id", r.task_id);
  w.Member("attempt", r.attempt);
  w.Member("stage", r.stage);
  w.Member("status", r.status);
  w.MemberOmitEmpty("stop_reason", r.stop_reason);
  w.MemberOmitEmpty("changes", r.changes);
  w.MemberOmitEmpty("iterations", r.iterations);
  w.MemberOmitEmpty("tokens_used", r.tokens_used);
  w.MemberOmitEmpty("summary", r.summary);
  w.MemberOmitEmpty("detail", r.detail);
  w.MemberOmitEmpty("appended_notes", r.appended_notes);
  w.MemberOmitEmpty("captures", r.captures);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Result& r) {
  const auto task_id = IntAs(r.task_id, "int64");
  return json::DecodeObject(v, "agentexec.Result",
                            {{"version", r.version},
                             {"task_id", task_id},
                             {"attempt", r.attempt},
                             {"stage", r.stage},
                             {"status", r.status},
                             {"stop_reason", r.stop_reason},
                             {"changes", r.changes},
                             {"iterations", r.iterations},
                             {"tokens_used", r.tokens_used},
                             {"summary", r.summary},
                             {"detail", r.detail},
                             {"appended_notes", r.appended_notes},
                             {"captures", r.captures}});
}

void ToJSON(json::Writer& w, const AgentResponseEnvelope& e) {
  w.BeginObject();
  w.Member("version", e.version);
  w.Member("result", e.result);
  w.MemberOmitEmpty("error", e.error);
  w.MemberOmitEmpty("channel", e.channel);
  w.MemberOmitEmpty("task_completed", e.task_completed);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, AgentResponseEnvelope& e) {
  return json::DecodeObject(v, "agentexec.AgentResponseEnvelope",
                            {{"version", e.version},
                             {"result", e.result},
                             {"error", e.error},
                             {"channel", e.channel},
                             {"task_completed", e.task_completed}});
}

}  // namespace ostrel::agentexec
