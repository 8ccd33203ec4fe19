// The chat-completions wire API of the OpenAI adapter: requests, replies and
// stream events of "/chat/completions".
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vantry/chat/errors.h"
#include "vantry/provider/openai/openai.h"
#include "vantry/provider/openai/openai_internal.h"

namespace vantry::provider::openai {
namespace {

using base::json::Value;
using chatcompletions::Object;

struct chatCompletionsFunctionCall {
  std::string name;
  std::string arguments;
};

struct chatCompletionsToolCall {
  std::string id;
  std::string type;
  chatCompletionsFunctionCall function;
};

// "content": nothing (null), a text, or a list of content blocks.
using Content = std::variant<std::monostate, std::string, std::vector<Object>>;

struct chatCompletionsMessage {
  std::string role;
  Content content;
  std::string name;
  std::vector<chatCompletionsToolCall> tool_calls;
  std::string tool_call_id;
};

void ToJSON(base::json::Writer& w, const chatCompletionsFunctionCall& f) {
  w.BeginObject();
  w.MemberOmitEmpty("name", f.name);
  w.MemberOmitEmpty("arguments", f.arguments);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const chatCompletionsToolCall& c) {
  w.BeginObject();
  w.MemberOmitEmpty("id", c.id);
  w.MemberOmitEmpty("type", c.type);
  w.Member("function", c.function);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const chatCompletionsMessage& m) {
  w.BeginObject();
  w.Member("role", m.role);
  w.Key("content");
  if (const auto* text = std::get_if<std::string>(&m.content)) {
    w.String(*text);
  } else if (const auto* blocks = std::get_if<std::vector<Object>>(&m.content)) {
    base::json::Write(w, *blocks);
  } else {
    w.Null();
  }
  w.MemberOmitEmpty("name", m.name);
  w.MemberOmitEmpty("tool_calls", m.tool_calls);
  w.MemberOmitEmpty("tool_call_id", m.tool_call_id);
  // "reasoning_content" and "reasoning" are read from replies only.
  w.EndObject();
}

base::Error FromJSON(const Value& v, chatCompletionsFunctionCall& f) {
  return base::json::DecodeObject(v, "openai.chatCompletionsFunctionCall",
                                  {{"name", f.name}, {"arguments", f.arguments}});
}

base::Error FromJSON(const Value& v, chatCompletionsToolCall& c) {
  return base::json::DecodeObject(v, "openai.chatCompletionsToolCall",
                                  {{"id", c.id}, {"type", c.type}, {"function", c.function}});
}

struct chatCompletionsUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t cached_tokens = 0;  // "prompt_tokens_details"."cached_tokens"
};

base::Error FromJSON(const Value& v, chatCompletionsUsage& u) {
  const std::function<base::Error(const Value&)> details = [&](const Value& d) {
    return base::json::DecodeObject(d, "openai.chatCompletionsPromptTokensDetails",
                                    {{"cached_tokens", u.cached_tokens}});
  };
  return base::json::DecodeObject(v, "openai.chatCompletionsUsage",
                                  {{"prompt_tokens", u.prompt_tokens},
                                   {"completion_tokens", u.completion_tokens},
                                   {"total_tokens", u.total_tokens},
                                   {"prompt_tokens_details", details}});
}

chat::Usage ToUsage(const chatCompletionsUsage& u) {
  return chat::Usage{.prompt_tokens = u.prompt_tokens,
                     .completion_tokens = u.completion_tokens,
                     .total_tokens = u.total_tokens,
                     .cached_tokens = u.cached_tokens};
}

// A reply message as read: "content" stays a JSON value for extractTextContent.
struct ReplyMessage {
  std::string role;
  std::string content;
  std::vector<chatCompletionsToolCall> tool_calls;
  std::string reasoning_content;
  std::string reasoning;
};

// The text of a "content" value: a text as it is; of a list, the texts of its
// {"type": "text", "text": ...} elements joined; anything else empty.
std::string extractTextContent(const Value& v) {
  if (v.is_string()) return v.str();
  std::string out;
  if (!v.is_array()) return out;
  for (const Value& item : v.items()) {
    if (!item.is_object()) continue;
    const Value* type = item.Find("type");
    const Value* text = item.Find("text");
    if (type != nullptr && type->is_string() && type->str() == "text" && text != nullptr &&
        text->is_string()) {
      out += text->str();
    }
  }
  return out;
}

base::Error FromJSON(const Value& v, ReplyMessage& m) {
  const std::function<base::Error(const Value&)> content = [&](const Value& c) {
    m.content = extractTextContent(c);
    return base::Error();
  };
  return base::json::DecodeObject(v, "openai.chatCompletionsMessage",
                                  {{"role", m.role},
                                   {"content", content},
                                   {"tool_calls", m.tool_calls},
                                   {"reasoning_content", m.reasoning_content},
                                   {"reasoning", m.reasoning}});
}

struct chatCompletionsChoice {
  std::int64_t index = 0;
  ReplyMessage message;
  std::string finish_reason;
};

base::Error FromJSON(const Value& v, chatCompletionsChoice& c) {
  return base::json::DecodeObject(
      v, "openai.chatCompletionsChoice",
      {{"index", c.index}, {"message", c.message}, {"finish_reason", c.finish_reason}});
}

struct chatCompletionsResponse {
  std::string id;
  std::string model;
  std::vector<chatCompletionsChoice> choices;
  chatCompletionsUsage usage;
};

base::Error FromJSON(const Value& v, chatCompletionsResponse& r) {
  return base::json::DecodeObject(
      v, "openai.chatCompletionsResponse",
      {{"id", r.id}, {"model", r.model}, {"choices", r.choices}, {"usage", r.usage}});
}

struct chatCompletionsDeltaToolCall {
  std::int64_t index = 0;
  std::string id;
  std::string type;
  std::optional<chatCompletionsFunctionCall> function;
};

base::Error FromJSON(const Value& v, chatCompletionsDeltaToolCall& c) {
  return base::json::DecodeObject(
      v, "openai.chatCompletionsDeltaToolCall",
      {{"index", c.index}, {"id", c.id}, {"type", c.type}, {"function", c.function}});
}

struct chatCompletionsDelta {
  std::string role;
  std::string content;
  std::vector<chatCompletionsDeltaToolCall> tool_calls;
  std::string reasoning_content;
  std::string reasoning;
};

base::Error FromJSON(const Value& v, chatCompletionsDelta& d) {
  return base::json::DecodeObject(v, "openai.chatCompletionsDelta",
                                  {{"role", d.role},
                                   {"content", d.content},
                                   {"tool_calls", d.tool_calls},
                                   {"reasoning_content", d.reasoning_content},
                                   {"reasoning", d.reasoning}});
}

struct chatCompletionsStreamChoice {
  std::int64_t index = 0;
  chatCompletionsDelta delta;
  std::string finish_reason;
};

base::Error FromJSON(const Value& v, chatCompletionsStreamChoice& c) {
  return base::json::DecodeObject(
      v, "openai.chatCompletionsStreamChoice",
      {{"index", c.index}, {"delta", c.delta}, {"finish_reason", c.finish_reason}});
}

struct chatCompletionsStreamChunk {
  std::string id;
  std::string model;
  std::vector<chatCompletionsStreamChoice> choices;
  std::optional<chatCompletionsUsage> usage;
  const Value* error = nullptr;  // an "error" object in place of choices
};

template <typename T>
const std::string& reasoningText(const T& m) {
  return m.reasoning_content.empty() ? m.reasoning : m.reasoning_content;
}

base::Result<std::vector<chatCompletionsMessage>> buildChatCompletionsMessages(
    const std::vector<chat::Message>& messages, std::vector<chat::Warning>& warnings) {
  std::vector<chatCompletionsMessage> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const chat::Message& m = messages[i];
    chatCompletionsMessage& wm = out.emplace_back();
    wm.role = m.role;
    wm.name = m.name;
    std::string text;
    std::vector<Object> blocks;
    convertParts(m,
                 {.text = [&](const std::string& t) { text += t; },
                  .image =
                      [&](std::string url) {
                        Object image_url;
                        image_url.Set("url", std::move(url));
                        Object block;
                        block.Set("type", std::string("image_url"));
                        block.Set("image_url", std::move(image_url));
                        blocks.push_back(std::move(block));
                      },
                  .assistant_reasoning = "openai: ReasoningPart on assistant input dropped; OpenAI has no "
                                         "reasoning replay mechanism"},
                 warnings);
    // The joined text goes first, before every image, whatever the order of
    // the parts was.
    if (!blocks.empty()) {
      if (!text.empty()) {
        Object block;
        block.Set("type", std::string("text"));
        block.Set("text", std::move(text));
        blocks.insert(blocks.begin(), std::move(block));
      }
      wm.content = std::move(blocks);
    } else if (!text.empty() || m.role == chat::RoleTool) {
      // A tool message always carries a text, the empty one for a tool that
      // printed nothing: the vendor refuses null there.
      wm.content = std::move(text);
    }
    if (m.role == chat::RoleTool) {
      if (m.tool_call_id.empty()) return missingToolCallID(i);
      wm.tool_call_id = m.tool_call_id;
    } else if (m.role == chat::RoleAssistant) {
      for (std::size_t j = 0; j < m.tool_calls.size(); ++j) {
        const chat::ToolCall& call = m.tool_calls[j];
        wm.tool_calls.push_back({.id = toolCallID(call, j),
                                 .type = "function",
                                 .function = {.name = call.name, .arguments = call.arguments}});
      }
    }
  }
  return out;
}

// The named form nests the name in a "function" object.
base::Error applyChatCompletionsToolChoice(Object& body, const std::optional<chat::ToolChoice>& choice) {
  return applyToolChoice(body, choice, [](const std::string& name) {
    Object function;
    function.Set("name", name);
    Object tc;
    tc.Set("type", std::string("function"));
    tc.Set("function", std::move(function));
    return tc;
  });
}

class ChatCompletionsAPI final : public wireAPI {
 public:
  std::string_view path() const override { return "/chat/completions"; }

  base::Result<BuiltBody> buildBody(const chat::Request& req, bool stream) const override {
    BuiltBody out;
    base::Result<std::vector<chatCompletionsMessage>> messages =
        buildChatCompletionsMessages(req.messages, out.warnings);
    if (!messages.ok()) return messages.error();
    Object& body = out.body;
    body.Set("model", req.model);
    body.Set("messages", std::move(*messages));
    body.Set("stream", stream);
    if (!req.tools.empty()) {
      std::vector<Object> tools;
      tools.reserve(req.tools.size());
      for (const chat::Tool& tool : req.tools) {
        Object function;
        function.Set("name", tool.name);
        if (!tool.description.empty()) function.Set("description", tool.description);
        if (!tool.parameters.empty()) function.SetRaw("parameters", tool.parameters);
        Object t;
        t.Set("type", std::string("function"));
        t.Set("function", std::move(function));
        tools.push_back(std::move(t));
      }
      body.Set("tools", std::move(tools));
    }
    if (base::Error err = applyChatCompletionsToolChoice(body, req.tool_choice)) return err;
    Options options = requestOptions(req);
    if (!options.reasoning_effort.empty()) body.Set("reasoning_effort", options.reasoning_effort);
    if (req.temperature != 0) body.Set("temperature", req.temperature);
    if (req.max_tokens != 0) body.Set("max_tokens", req.max_tokens);
    if (req.top_p != 0) body.Set("top_p", req.top_p);
    if (!req.stop.empty()) body.Set("stop", req.stop);
    if (stream) {
      Object so;
      so.Set("include_usage", true);
      body.Set("stream_options", std::move(so));
    }
    return out;
  }

  base::Result<chat::Response> decodeResponse(base::HttpBodyStream& body,
                                              std::vector<chat::Warning> warnings) const override {
    constexpr std::string_view kWhat = "decode chat completions response";
    chatCompletionsResponse wire;
    if (base::Error err = chatcompletions::DecodeReply(body, "openai", kWhat, wire)) return err;
    chat::Response out =
        startResponse(std::move(wire.id), std::move(wire.model), std::move(warnings), ToUsage(wire.usage));
    if (wire.choices.empty()) return out;
    chatCompletionsChoice& choice = wire.choices.front();
    ReplyMessage& msg = choice.message;
    out.content = msg.content;
    out.finish_reason = std::move(choice.finish_reason);
    if (!msg.role.empty()) out.role = msg.role;
    if (const std::string& reasoning = reasoningText(msg); !reasoning.empty()) {
      out.parts.emplace().push_back(chat::ReasoningPart{.text = reasoning});
    }
    if (!out.content.empty()) {
      if (!out.parts) out.parts.emplace();
      out.parts->push_back(chat::TextPart{.text = out.content});
    }
    for (chatCompletionsToolCall& call : msg.tool_calls) {
      out.tool_calls.push_back({.id = std::move(call.id),
                                .name = std::move(call.function.name),
                                .arguments = std::move(call.function.arguments)});
    }
    if (!out.tool_calls.empty() && out.finish_reason.empty()) out.finish_reason = "tool_calls";
    return out;
  }

  base::Result<ParsedEvent> parseStreamEvent(std::string data, std::string_view api_key,
                                             StreamState& /*state*/) const override {
    base::Result<base::json::Document> doc = chatcompletions::ParseEvent(std::move(data));
    chatCompletionsStreamChunk event;
    base::Error err = doc.ok() ? Decode(doc->root(), event) : doc.error();
    if (err) return base::Errorf("openai: decode chat completions stream chunk: {}", base::W{err});
    ParsedEvent out;
    if (event.error != nullptr && event.choices.empty()) {
      out.terminal = base::Errorf("openai: stream error: {}: {}",
                                  chatcompletions::EventErrorMessage(*event.error, api_key),
                                  base::W{chat::ErrProviderUnavailable});
      return out;
    }
    chat::Chunk& chunk = out.chunk;
    if (event.usage) chunk.usage = ToUsage(*event.usage);
    if (event.choices.empty()) {
      out.ok = event.usage.has_value();
      return out;
    }
    chatCompletionsStreamChoice& choice = event.choices.front();
    chunk.role = choice.delta.role.empty() ? std::string(chat::RoleAssistant) : choice.delta.role;
    chunk.delta = std::move(choice.delta.content);
    chunk.reasoning_delta = reasoningText(choice.delta);
    chunk.finish_reason = std::move(choice.finish_reason);
    chunk.done = !chunk.finish_reason.empty();
    for (chatCompletionsDeltaToolCall& call : choice.delta.tool_calls) {
      chat::ToolCallDelta d{.index = call.index, .id = std::move(call.id)};
      if (call.function) {
        d.name = std::move(call.function->name);
        d.args_delta = std::move(call.function->arguments);
      }
      chunk.tool_call_deltas.push_back(std::move(d));
    }
    out.ok = true;
    return out;
  }

 private:
  static base::Error Decode(const Value& v, chatCompletionsStreamChunk& c) {
    const std::function<base::Error(const Value&)> error = [&](const Value& e) {
      if (!e.is_null()) c.error = &e;
      return base::Error();
    };
    return base::json::DecodeObject(v, "openai.chatCompletionsStreamChunk",
                                    {{"id", c.id},
                                     {"model", c.model},
                                     {"choices", c.choices},
                                     {"usage", c.usage},
                                     {"error", error}});
  }
};

}  // namespace

const wireAPI& chatCompletionsAPI() {
  static const ChatCompletionsAPI api;
  return api;
}

}  // namespace vantry::provider::openai
