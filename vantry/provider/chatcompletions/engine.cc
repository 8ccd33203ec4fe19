#include "vantry/provider/chatcompletions/engine.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/text.h"
#include "vantry/chat/errors.h"

namespace vantry::provider::chatcompletions {
namespace {

using base::json::Field;
using base::json::Value;

// ---------------------------------------------------------------------------
// Wire records. Written in their declared member order; read leniently
// (unknown members ignored, missing or null ones left at zero).

struct WireFunctionCall {
  std::string name;
  std::string arguments;
};

struct WireToolCall {
  std::string id;
  std::string type;
  WireFunctionCall function;
};

struct WireMessage {
  std::string role;
  std::string content;
  std::string reasoning_content;  // sent and read only by kReplay / reasoning_output vendors
  std::string name;
  std::vector<WireToolCall> tool_calls;
  std::string tool_call_id;
};

void ToJSON(base::json::Writer& w, const WireFunctionCall& f) {
  w.BeginObject();
  w.MemberOmitEmpty("name", f.name);
  w.MemberOmitEmpty("arguments", f.arguments);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const WireToolCall& c) {
  w.BeginObject();
  w.MemberOmitEmpty("id", c.id);
  w.MemberOmitEmpty("type", c.type);
  w.Member("function", c.function);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const WireMessage& m) {
  w.BeginObject();
  w.Member("role", m.role);
  w.Member("content", m.content);
  w.MemberOmitEmpty("reasoning_content", m.reasoning_content);
  w.MemberOmitEmpty("name", m.name);
  w.MemberOmitEmpty("tool_calls", m.tool_calls);
  w.MemberOmitEmpty("tool_call_id", m.tool_call_id);
  w.EndObject();
}

base::Error FromJSON(const Value& v, WireFunctionCall& f) {
  return base::json::DecodeObject(v, "wireFunctionCall",
                                  {{"name", f.name}, {"arguments", f.arguments}});
}

base::Error FromJSON(const Value& v, WireToolCall& c) {
  return base::json::DecodeObject(v, "wireToolCall",
                                  {{"id", c.id}, {"type", c.type}, {"function", c.function}});
}

struct WireUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
};

base::Error FromJSON(const Value& v, WireUsage& u) {
  return base::json::DecodeObject(v, "wireUsage",
                                  {{"prompt_tokens", u.prompt_tokens},
                                   {"completion_tokens", u.completion_tokens},
                                   {"total_tokens", u.total_tokens}});
}

chat::Usage ToUsage(const WireUsage& u) {
  return chat::Usage{.prompt_tokens = u.prompt_tokens,
                     .completion_tokens = u.completion_tokens,
                     .total_tokens = u.total_tokens};
}

// "reasoning_content" is a member only for vendors that have it; for the
// others it is an unknown key, ignored whatever it holds.
Field ReasoningField(const std::function<base::Error(const Value&)>& fn) {
  return Field("reasoning_content", fn);
}

base::Error DecodeMessage(const Value& v, WireMessage& m, bool reasoning) {
  const std::function<base::Error(const Value&)> rc = [&](const Value& x) {
    return reasoning ? base::json::Decode(x, m.reasoning_content) : base::Error();
  };
  return base::json::DecodeObject(v, "wireMessage",
                                  {{"role", m.role},
                                   {"content", m.content},
                                   ReasoningField(rc),
                                   {"name", m.name},
                                   {"tool_calls", m.tool_calls},
                                   {"tool_call_id", m.tool_call_id}});
}

struct WireChoice {
  WireMessage message;
  std::string finish_reason;
};

struct WireResponse {
  std::string id;
  std::string model;
  std::vector<WireChoice> choices;
  WireUsage usage;
};

// Decodes `v` (an array) into `out` with `one` per element, as Go does a slice.
template <typename T>
base::Error DecodeList(const Value& v, std::vector<T>& out, std::string_view go_type,
                       const std::function<base::Error(const Value&, T&)>& one) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return base::json::TypeError(v.KindName(), go_type);
  base::Error first;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    out.emplace_back();
    base::Error err = one(item, out.back());
    if (err && !first) first = std::move(err);
  }
  return first;
}

base::Error DecodeResponse(const Value& v, WireResponse& r, bool reasoning) {
  const std::function<base::Error(const Value&)> choices = [&](const Value& x) {
    return DecodeList<WireChoice>(x, r.choices, "[]wireChoice", [&](const Value& c, WireChoice& out) {
      std::int64_t index = 0;
      const std::function<base::Error(const Value&)> msg = [&](const Value& m) {
        return DecodeMessage(m, out.message, reasoning);
      };
      return base::json::DecodeObject(
          c, "wireChoice",
          {{"index", index}, {"message", msg}, {"finish_reason", out.finish_reason}});
    });
  };
  return base::json::DecodeObject(v, "wireResponse",
                                  {{"id", r.id}, {"model", r.model}, {"choices", choices},
                                   {"usage", r.usage}});
}

struct WireDeltaToolCall {
  std::int64_t index = 0;
  std::string id;
  std::string type;
  std::optional<WireFunctionCall> function;
};

base::Error FromJSON(const Value& v, WireDeltaToolCall& c) {
  return base::json::DecodeObject(
      v, "wireDeltaToolCall",
      {{"index", c.index}, {"id", c.id}, {"type", c.type}, {"function", c.function}});
}

struct WireDelta {
  std::string role;
  std::string content;
  std::string reasoning_content;
  std::vector<WireDeltaToolCall> tool_calls;
};

struct WireStreamChoice {
  WireDelta delta;
  std::string finish_reason;
};

struct WireStreamChunk {
  std::vector<WireStreamChoice> choices;
  std::optional<WireUsage> usage;
  const Value* error = nullptr;  // an "error" object in place of choices
};

base::Error DecodeStreamChunk(const Value& v, WireStreamChunk& c, bool reasoning) {
  std::string id;
  std::string model;
  const std::function<base::Error(const Value&)> choices = [&](const Value& x) {
    return DecodeList<WireStreamChoice>(
        x, c.choices, "[]wireStreamChoice", [&](const Value& ch, WireStreamChoice& out) {
          std::int64_t index = 0;
          const std::function<base::Error(const Value&)> delta = [&](const Value& d) {
            const std::function<base::Error(const Value&)> rc = [&](const Value& r) {
              return reasoning ? base::json::Decode(r, out.delta.reasoning_content) : base::Error();
            };
            return base::json::DecodeObject(d, "wireDelta",
                                            {{"role", out.delta.role},
                                             {"content", out.delta.content},
                                             ReasoningField(rc),
                                             {"tool_calls", out.delta.tool_calls}});
          };
          return base::json::DecodeObject(
              ch, "wireStreamChoice",
              {{"index", index}, {"delta", delta}, {"finish_reason", out.finish_reason}});
        });
  };
  const std::function<base::Error(const Value&)> error = [&](const Value& e) {
    if (!e.is_null()) c.error = &e;
    return base::Error();
  };
  return base::json::DecodeObject(v, "wireStreamChunk",
                                  {{"id", id},
                                   {"model", model},
                                   {"choices", choices},
                                   {"usage", c.usage},
                                   {"error", error}});
}

// ---------------------------------------------------------------------------
// Request body

chat::Warning Unsupported(std::string_view message) {
  return chat::Warning{.message = std::string(message), .type = "unsupported-content"};
}

// Converts one message; warnings are appended in part order.
void ConvertParts(const Traits& t, const chat::Message& m, WireMessage& out,
                  std::vector<chat::Warning>& warnings) {
  const bool assistant = m.role == chat::RoleAssistant;
  if (!m.parts) {
    out.content = m.content;  // GetParts: one text part holding Content, when not empty
    return;
  }
  for (const chat::Part& part : *m.parts) {
    if (const auto* text = std::get_if<chat::TextPart>(&part)) {
      out.content += text->text;
    } else if (const auto* reasoning = std::get_if<chat::ReasoningPart>(&part)) {
      if (t.reasoning_input == ReasoningInput::kReplay) {
        if (assistant) out.reasoning_content += reasoning->text;
      } else if (assistant) {
        warnings.push_back(Unsupported(t.reasoning_warning));
      } else {
        out.content += reasoning->text;
      }
    } else if (std::holds_alternative<chat::ImagePart>(part)) {
      warnings.push_back(Unsupported(t.image_warning));
    } else if (std::holds_alternative<chat::FilePart>(part)) {
      warnings.push_back(Unsupported(t.file_warning));
    }
  }
}

Object ToolObject(const chat::Tool& tool) {
  Object function;
  function.Set("name", tool.name);
  if (!tool.description.empty()) function.Set("description", tool.description);
  if (!tool.parameters.empty()) function.SetRaw("parameters", tool.parameters);
  Object out;
  out.Set("type", std::string("function"));
  out.Set("function", std::move(function));
  return out;
}

// ---------------------------------------------------------------------------
// Stream

class FamilyStream final : public chat::Stream {
 public:
  FamilyStream(const Traits& traits, std::unique_ptr<base::HttpBodyStream> body,
               std::vector<chat::Warning> warnings, std::string api_key)
      : traits_(traits),
        reader_(std::move(body), std::string(traits.name)),
        api_key_(std::move(api_key)),
        pending_warnings_(std::move(warnings)) {}

  ~FamilyStream() override { Close(); }

  base::Error Close() override {
    if (!closed_) {
      closed_ = true;
      reader_.Close();
    }
    return {};
  }

  base::Result<chat::Chunk> Next(const base::Context& ctx) override {
    if (base::Error err = ctx.Err()) return err;
    if (closed_ || finished_) return chat::ErrEOF;
    for (;;) {
      base::Result<std::optional<std::string>> data = reader_.Next(ctx);
      if (!data.ok()) return data.error();
      if (!data->has_value()) return End();
      base::Result<base::json::Document> doc = ParseEvent(std::move(**data));
      WireStreamChunk event;
      base::Error err = doc.ok() ? DecodeStreamChunk(doc->root(), event, traits_.reasoning_output)
                                 : doc.error();
      if (err) return base::Errorf("{}: decode stream chunk: {}", traits_.name, base::W{err});
      if (event.error != nullptr && event.choices.empty()) {
        // The vendor gave up mid-stream: a failure, never a normal end.
        finished_ = true;
        return base::Errorf("{}: stream error: {}: {}", traits_.name, EventErrorMessage(*event.error, api_key_),
                            base::W{chat::ErrProviderUnavailable});
      }
      if (event.usage) pending_usage_ = ToUsage(*event.usage);
      if (event.choices.empty()) continue;

      WireStreamChoice& choice = event.choices.front();
      chat::Chunk chunk;
      chunk.role = choice.delta.role.empty() ? std::string(chat::RoleAssistant) : choice.delta.role;
      chunk.delta = std::move(choice.delta.content);
      if (traits_.reasoning_output) chunk.reasoning_delta = std::move(choice.delta.reasoning_content);
      for (WireDeltaToolCall& call : choice.delta.tool_calls) {
        chat::ToolCallDelta d{.index = call.index, .id = std::move(call.id)};
        if (call.function) {
          d.name = std::move(call.function->name);
          d.args_delta = std::move(call.function->arguments);
        }
        chunk.tool_call_deltas.push_back(std::move(d));
      }
      if (!choice.finish_reason.empty()) {
        buffered_final_ = chat::Chunk{.role = chunk.role,
                                      .finish_reason = choice.finish_reason,
                                      .usage = pending_usage_,
                                      .done = true};
        if (chunk.delta.empty() && chunk.reasoning_delta.empty() && chunk.tool_call_deltas.empty()) {
          continue;
        }
      }
      TakeWarnings(chunk);
      return chunk;
    }
  }

 private:
  void TakeWarnings(chat::Chunk& chunk) {
    if (!pending_warnings_.empty()) chunk.warnings = std::exchange(pending_warnings_, {});
  }

  chat::Chunk End() {
    finished_ = true;
    chat::Chunk final_chunk;
    if (buffered_final_) {
      final_chunk = std::move(*buffered_final_);
      buffered_final_.reset();
      if (!final_chunk.usage) final_chunk.usage = pending_usage_;
    } else {
      final_chunk.done = true;
      final_chunk.usage = pending_usage_;
    }
    TakeWarnings(final_chunk);
    return final_chunk;
  }

  Traits traits_;
  EventReader reader_;
  std::string api_key_;
  bool closed_ = false;
  bool finished_ = false;
  std::optional<chat::Usage> pending_usage_;
  std::vector<chat::Warning> pending_warnings_;
  std::optional<chat::Chunk> buffered_final_;
};

}  // namespace

base::Result<Body> BuildBody(const Traits& t, const chat::Request& req, bool stream) {
  if (req.model.empty()) {
    return base::Errorf("{}: model is required: {}", t.name, base::W{chat::ErrInvalidRequest});
  }
  if (req.messages.empty()) {
    return base::Errorf("{}: at least one message is required: {}", t.name,
                        base::W{chat::ErrInvalidRequest});
  }
  Body out;
  std::vector<WireMessage> messages;
  messages.reserve(req.messages.size());
  for (std::size_t i = 0; i < req.messages.size(); ++i) {
    const chat::Message& m = req.messages[i];
    WireMessage& wm = messages.emplace_back();
    wm.role = m.role;
    wm.name = m.name;
    ConvertParts(t, m, wm, out.warnings);
    if (m.role == chat::RoleTool) {
      if (m.tool_call_id.empty()) {
        return base::Errorf("{}: tool message at index {} missing ToolCallID: {}", t.name, i,
                            base::W{chat::ErrInvalidRequest});
      }
      wm.tool_call_id = m.tool_call_id;
    } else if (m.role == chat::RoleAssistant) {
      wm.tool_calls.reserve(m.tool_calls.size());
      for (std::size_t j = 0; j < m.tool_calls.size(); ++j) {
        const chat::ToolCall& call = m.tool_calls[j];
        wm.tool_calls.push_back(WireToolCall{
            .id = call.id.empty() ? fmt::format("call_{}", j) : call.id,
            .type = "function",
            .function = {.name = call.name, .arguments = call.arguments}});
      }
    }
  }

  Object& body = out.object;
  body.Set("model", req.model);
  body.Set("messages", std::move(messages));
  body.Set("stream", stream);
  if (!req.tools.empty()) {
    std::vector<Object> tools;
    tools.reserve(req.tools.size());
    for (const chat::Tool& tool : req.tools) tools.push_back(ToolObject(tool));
    body.Set("tools", std::move(tools));
    if (t.parallel_tool_calls) body.Set("parallel_tool_calls", true);
  }
  if (req.tool_choice) {
    const chat::ToolChoice& choice = *req.tool_choice;
    if (choice.type == chat::ToolChoiceAuto || choice.type == chat::ToolChoiceNone ||
        choice.type == chat::ToolChoiceRequired) {
      body.Set("tool_choice", choice.type);
    } else if (choice.type == chat::ToolChoiceTool) {
      if (choice.name.empty()) {
        return base::Errorf("{}: tool_choice type=tool requires Name: {}", t.name,
                            base::W{chat::ErrInvalidRequest});
      }
      Object function;
      function.Set("name", choice.name);
      Object tc;
      tc.Set("type", std::string("function"));
      tc.Set("function", std::move(function));
      body.Set("tool_choice", std::move(tc));
    } else {
      return base::Errorf("{}: unknown tool_choice type {}: {}", t.name, base::Quote(choice.type),
                          base::W{chat::ErrInvalidRequest});
    }
  }
  if (req.temperature != 0) body.Set("temperature", req.temperature);
  if (req.max_tokens != 0) body.Set("max_tokens", req.max_tokens);
  if (req.top_p != 0) body.Set("top_p", req.top_p);
  if (!req.stop.empty()) body.Set("stop", req.stop);
  if (t.extend_body != nullptr) {
    if (base::Error err = t.extend_body(req, body)) return err;
  }
  if (stream && t.stream_options) {
    Object options;
    options.Set("include_usage", true);
    body.Set("stream_options", std::move(options));
  }
  return out;
}

base::Result<base::HttpRequest> NewRequest(const Traits& t, const Endpoint& endpoint,
                                           const Object& body) {
  base::Result<std::string> encoded = base::json::Marshal(body);
  if (!encoded.ok()) return base::Errorf("{}: marshal request: {}", t.name, base::W{encoded.error()});
  return NewPost(fmt::format("{}: build request", t.name), endpoint.url, std::move(*encoded),
                 {endpoint.auth});
}

base::Result<chat::Response> Chat(const base::Context& ctx, const Traits& t,
                                  const Endpoint& endpoint, const chat::Request& req) {
  base::Result<Body> body = BuildBody(t, req, /*stream=*/false);
  if (!body.ok()) return body.error();
  base::Result<base::HttpRequest> http_req = NewRequest(t, endpoint, body->object);
  if (!http_req.ok()) return http_req.error();
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      Send(ctx, t.name, *endpoint.client, *http_req, endpoint.api_key);
  if (!reply.ok()) return reply.error();
  base::Result<base::json::Document> doc = ReadReply(**reply, t.name, "decode response");
  (*reply)->Close();
  if (!doc.ok()) return doc.error();

  WireResponse wire;
  if (base::Error err = DecodeResponse(doc->root(), wire, t.reasoning_output)) {
    return base::Errorf("{}: decode response: {}", t.name, base::W{err});
  }
  chat::Response out;
  out.id = std::move(wire.id);
  out.model = std::move(wire.model);
  out.role = chat::RoleAssistant;
  out.usage = ToUsage(wire.usage);
  out.warnings = std::move(body->warnings);
  if (t.decode_reply_extra != nullptr) {
    if (base::Error err = t.decode_reply_extra(doc->root(), out)) {
      return base::Errorf("{}: decode response: {}", t.name, base::W{err});
    }
  }
  if (wire.choices.empty()) return out;
  WireChoice& choice = wire.choices.front();
  WireMessage& msg = choice.message;
  if (!msg.role.empty()) out.role = msg.role;
  if (t.reasoning_output && !msg.reasoning_content.empty()) {
    out.parts.emplace().push_back(chat::ReasoningPart{.text = std::move(msg.reasoning_content)});
  }
  if (!msg.content.empty()) {
    if (!out.parts) out.parts.emplace();
    out.parts->push_back(chat::TextPart{.text = msg.content});
  }
  out.content = std::move(msg.content);
  out.finish_reason = std::move(choice.finish_reason);
  out.tool_calls.reserve(msg.tool_calls.size());
  for (WireToolCall& call : msg.tool_calls) {
    out.tool_calls.push_back(chat::ToolCall{.id = std::move(call.id),
                                            .name = std::move(call.function.name),
                                            .arguments = std::move(call.function.arguments)});
  }
  if (!out.tool_calls.empty() && out.finish_reason.empty()) out.finish_reason = "tool_calls";
  return out;
}

base::Result<std::unique_ptr<chat::Stream>> ChatStream(const base::Context& ctx, const Traits& t,
                                                       const Endpoint& endpoint,
                                                       const chat::Request& req) {
  base::Result<Body> body = BuildBody(t, req, /*stream=*/true);
  if (!body.ok()) return body.error();
  base::Result<base::HttpRequest> http_req = NewRequest(t, endpoint, body->object);
  if (!http_req.ok()) return http_req.error();
  SetHeader(http_req->headers, "Accept", "text/event-stream");
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      Send(ctx, t.name, *endpoint.client, *http_req, endpoint.api_key);
  if (!reply.ok()) return reply.error();
  return std::unique_ptr<chat::Stream>(
      std::make_unique<FamilyStream>(t, std::move(*reply), std::move(body->warnings), endpoint.api_key));
}

Endpoint FamilyProvider::EndpointFor(std::string_view path) const {
  return Endpoint{.client = &client_,
                  .url = base_url_ + std::string(path),
                  .auth = {"Authorization", "Bearer " + api_key_},
                  .api_key = api_key_};
}

base::Result<chat::Response> FamilyProvider::Chat(const base::Context& ctx, const chat::Request& req) {
  return chatcompletions::Chat(ctx, traits_, EndpointFor(traits_.chat_path), req);
}

base::Result<std::unique_ptr<chat::Stream>> FamilyProvider::ChatStream(const base::Context& ctx,
                                                                      const chat::Request& req) {
  return chatcompletions::ChatStream(ctx, traits_, EndpointFor(traits_.chat_path), req);
}

}  // namespace vantry::provider::chatcompletions
