#include "vantry/chat/types.h"

#include <type_traits>
#include <utility>

namespace vantry::chat {

// A vector of records grows by moving them only when a move cannot throw;
// otherwise every message would be copied whole.
static_assert(std::is_nothrow_move_constructible_v<Message>);
static_assert(std::is_nothrow_move_constructible_v<Tool>);

std::optional<Parts> Message::GetParts() const {
  if (parts) return parts;
  if (!content.empty()) return Parts{TextPart{.text = content}};
  return std::nullopt;
}

std::string Message::Text() const { return parts ? chat::Text(*parts) : content; }

void ToJSON(base::json::Writer& w, const Usage& u) {
  w.BeginObject();
  w.Member("prompt_tokens", u.prompt_tokens);
  w.Member("completion_tokens", u.completion_tokens);
  w.Member("total_tokens", u.total_tokens);
  w.MemberOmitEmpty("cached_tokens", u.cached_tokens);
  w.MemberOmitEmpty("cache_creation_tokens", u.cache_creation_tokens);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, Usage& u) {
  return base::json::DecodeObject(v, "Usage",
                                  {{"prompt_tokens", u.prompt_tokens},
                                   {"completion_tokens", u.completion_tokens},
                                   {"total_tokens", u.total_tokens},
                                   {"cached_tokens", u.cached_tokens},
                                   {"cache_creation_tokens", u.cache_creation_tokens}});
}

void ToJSON(base::json::Writer& w, const Warning& x) {
  w.BeginObject();
  w.Member("message", x.message);
  w.MemberOmitEmpty("type", x.type);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, Warning& x) {
  return base::json::DecodeObject(v, "Warning", {{"message", x.message}, {"type", x.type}});
}

void ToJSON(base::json::Writer& w, const Message& m) {
  w.BeginObject();
  w.Member("role", m.role);
  w.MemberOmitEmpty("content", m.content);
  WritePartsMember(w, m.parts);
  w.MemberOmitEmpty("name", m.name);
  w.MemberOmitEmpty("tool_calls", m.tool_calls);
  w.MemberOmitEmpty("tool_call_id", m.tool_call_id);
  w.MemberOmitEmpty("provider_options", m.provider_options);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, Message& m) {
  return base::json::DecodeObject(v, "Message",
                                  {{"role", m.role},
                                   {"content", m.content},
                                   {"parts", [&m](const base::json::Value& p) { return ReadParts(p, m.parts); }},
                                   {"name", m.name},
                                   {"tool_calls", m.tool_calls},
                                   {"tool_call_id", m.tool_call_id},
                                   {"provider_options", m.provider_options}});
}

void ToJSON(base::json::Writer& w, const Request& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("messages", r.messages);
  w.MemberOmitEmpty("max_tokens", r.max_tokens);
  w.MemberOmitEmpty("temperature", r.temperature);
  w.MemberOmitEmpty("top_p", r.top_p);
  w.MemberOmitEmpty("stop", r.stop);
  w.MemberOmitEmpty("stream", r.stream);
  w.MemberOmitEmpty("tools", r.tools);
  w.MemberOmitEmpty("tool_choice", r.tool_choice);
  w.MemberOmitEmpty("metadata", r.metadata);
  w.MemberOmitEmpty("provider_options", r.provider_options);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, Request& r) {
  return base::json::DecodeObject(v, "Request",
                                  {{"model", r.model},
                                   {"messages", r.messages},
                                   {"max_tokens", r.max_tokens},
                                   {"temperature", r.temperature},
                                   {"top_p", r.top_p},
                                   {"stop", r.stop},
                                   {"stream", r.stream},
                                   {"tools", r.tools},
                                   {"tool_choice", r.tool_choice},
                                   {"metadata", r.metadata},
                                   {"provider_options", r.provider_options}});
}

void ToJSON(base::json::Writer& w, const Response& r) {
  w.BeginObject();
  w.MemberOmitEmpty("id", r.id);
  w.MemberOmitEmpty("model", r.model);
  w.MemberOmitEmpty("role", r.role);
  w.Member("content", r.content);
  WritePartsMember(w, r.parts);
  w.MemberOmitEmpty("tool_calls", r.tool_calls);
  w.MemberOmitEmpty("finish_reason", r.finish_reason);
  w.Member("usage", r.usage);
  w.MemberOmitEmpty("warnings", r.warnings);
  w.MemberOmitEmpty("provider_metadata", r.provider_metadata);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, Response& r) {
  return base::json::DecodeObject(v, "Response",
                                  {{"id", r.id},
                                   {"model", r.model},
                                   {"role", r.role},
                                   {"content", r.content},
                                   {"parts", [&r](const base::json::Value& p) { return ReadParts(p, r.parts); }},
                                   {"tool_calls", r.tool_calls},
                                   {"finish_reason", r.finish_reason},
                                   {"usage", r.usage},
                                   {"warnings", r.warnings},
                                   {"provider_metadata", r.provider_metadata}});
}

void ToJSON(base::json::Writer& w, const Chunk& c) {
  w.BeginObject();
  w.MemberOmitEmpty("delta", c.delta);
  w.MemberOmitEmpty("reasoning_delta", c.reasoning_delta);
  w.MemberOmitEmpty("role", c.role);
  w.MemberOmitEmpty("tool_call_deltas", c.tool_call_deltas);
  w.MemberOmitEmpty("finish_reason", c.finish_reason);
  w.MemberOmitEmpty("usage", c.usage);
  w.MemberOmitEmpty("warnings", c.warnings);
  w.MemberOmitEmpty("provider_metadata", c.provider_metadata);
  w.MemberOmitEmpty("done", c.done);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, Chunk& c) {
  return base::json::DecodeObject(v, "Chunk",
                                  {{"delta", c.delta},
                                   {"reasoning_delta", c.reasoning_delta},
                                   {"role", c.role},
                                   {"tool_call_deltas", c.tool_call_deltas},
                                   {"finish_reason", c.finish_reason},
                                   {"usage", c.usage},
                                   {"warnings", c.warnings},
                                   {"provider_metadata", c.provider_metadata},
                                   {"done", c.done}});
}

}  // namespace vantry::chat
