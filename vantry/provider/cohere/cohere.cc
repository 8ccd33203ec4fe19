#include "vantry/provider/cohere/cohere.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "vantry/chat/errors.h"

namespace vantry::provider::cohere {
namespace {

constexpr char kDefaultBaseURL[] = "https://api.cohere.com/v1";
constexpr auto kDefaultTimeout = std::chrono::seconds(300);
constexpr std::size_t kErrorBodyLimit = 4096;

// A call as Cohere names it in history and tool results: its tool's name and
// its parameters object (raw JSON).
struct cohereCall {
  std::string name;
  std::string parameters;
};

struct cohereToolResult {
  cohereCall call;
  std::string output;  // one output object (raw JSON)
};

struct cohereChatMessage {
  std::string role;
  std::string message;
  std::vector<cohereCall> tool_calls;          // CHATBOT turns that asked for tools
  std::vector<cohereToolResult> tool_results;  // TOOL turns
};

// One entry of a tool's "parameter_definitions", from its JSON Schema.
struct cohereParameter {
  std::string name, description, type;
  bool required = false;
};

struct cohereToolDef {
  std::string name, description;
  std::vector<cohereParameter> parameter_definitions;  // in ascending name order
};

struct cohereChatRequest {
  std::string message;
  std::vector<cohereChatMessage> chat_history;
  std::string model;
  bool stream = false;
  std::vector<cohereToolDef> tools;
  std::vector<cohereToolResult> tool_results;
  std::int64_t max_tokens = 0;
  float temperature = 0;
  float p = 0;
  std::int64_t k = 0;
};

void ToJSON(base::json::Writer& w, const cohereCall& c) {
  w.BeginObject();
  w.Member("name", c.name);
  w.Key("parameters");
  w.Raw(c.parameters);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const cohereToolResult& r) {
  w.BeginObject();
  w.Member("call", r.call);
  w.Key("outputs");
  w.BeginArray();
  w.Raw(r.output);
  w.EndArray();
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const cohereChatMessage& m) {
  w.BeginObject();
  w.Member("role", m.role);
  if (m.tool_calls.empty()) {
    w.MemberOmitEmpty("message", m.message);
  } else {
    w.Member("message", m.message);
    w.Member("tool_calls", m.tool_calls);
  }
  w.MemberOmitEmpty("tool_results", m.tool_results);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const cohereToolDef& t) {
  w.BeginObject();
  w.Member("name", t.name);
  w.Member("description", t.description);
  if (!t.parameter_definitions.empty()) {
    w.Key("parameter_definitions");
    w.BeginObject();
    for (const cohereParameter& p : t.parameter_definitions) {
      w.Key(p.name);
      w.BeginObject();
      w.MemberOmitEmpty("description", p.description);
      w.Member("required", p.required);
      w.MemberOmitEmpty("type", p.type);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const cohereChatRequest& r) {
  w.BeginObject();
  w.Member("message", r.message);
  w.MemberOmitEmpty("chat_history", r.chat_history);
  w.Member("model", r.model);
  w.Member("stream", r.stream);
  w.MemberOmitEmpty("tools", r.tools);
  w.MemberOmitEmpty("tool_results", r.tool_results);
  w.MemberOmitEmpty("max_tokens", r.max_tokens);
  w.MemberOmitEmpty("temperature", r.temperature);
  w.MemberOmitEmpty("p", r.p);
  w.MemberOmitEmpty("k", r.k);
  w.EndObject();
}

// Cohere's v1 tools name parameter types in Python's words.
std::string PythonType(std::string_view json_type) {
  if (json_type == "string") return "str";
  if (json_type == "integer") return "int";
  if (json_type == "number") return "float";
  if (json_type == "boolean") return "bool";
  if (json_type == "object") return "Dict";
  if (json_type == "array") return "List";
  return std::string(json_type);
}

// The parameter definitions of a tool: one per member of its schema's
// top-level "properties".
base::Result<std::vector<cohereParameter>> ParameterDefinitions(const std::string& schema) {
  std::vector<cohereParameter> out;
  if (base::TrimSpace(schema).empty()) return out;
  base::Result<base::json::Document> doc = base::json::Parse(schema);
  if (!doc.ok()) return doc.error();
  const base::json::Value* props = doc->root().Find("properties");
  if (props == nullptr || !props->is_object()) return out;
  std::vector<std::string> required;
  if (const base::json::Value* req = doc->root().Find("required"); req != nullptr && req->is_array()) {
    for (const base::json::Value& r : req->items()) {
      if (r.is_string()) required.push_back(r.str());
    }
  }
  for (const base::json::Value::Member& m : props->members()) {
    cohereParameter p{.name = m.key};
    if (const base::json::Value* d = m.value.Find("description"); d != nullptr && d->is_string()) {
      p.description = d->str();
    }
    if (const base::json::Value* t = m.value.Find("type"); t != nullptr && t->is_string()) {
      p.type = PythonType(t->str());
    }
    p.required = std::find(required.begin(), required.end(), m.key) != required.end();
    std::erase_if(out, [&](const cohereParameter& q) { return q.name == p.name; });
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// A JSON object text as it stands; anything else as {key: text}.
std::string ObjectOr(const std::string& text, std::string_view key) {
  if (base::Result<base::json::Document> doc = base::json::Parse(text);
      doc.ok() && doc->root().is_object()) {
    return text;
  }
  base::json::Writer w;
  w.BeginObject();
  w.Member(key, text);
  w.EndObject();
  return std::move(w).str();
}

cohereCall CallOf(const chat::ToolCall& call) {
  std::string params = "{}";
  if (base::Result<base::json::Document> doc = base::json::Parse(call.arguments);
      doc.ok() && doc->root().is_object()) {
    params = call.arguments;
  }
  return {call.name, std::move(params)};
}

std::string cohereRole(std::string_view role) {
  if (role == chat::RoleAssistant) return "CHATBOT";
  if (role == chat::RoleSystem) return "SYSTEM";
  if (role == chat::RoleTool) return "TOOL";
  return "USER";
}

base::Result<cohereChatRequest> buildChatBody(const chat::Request& req) {
  if (req.model.empty()) {
    return base::Errorf("cohere: model is required: {}", base::W{chat::ErrInvalidRequest});
  }
  if (req.messages.empty()) {
    return base::Errorf("cohere: at least one message is required: {}",
                        base::W{chat::ErrInvalidRequest});
  }
  const std::vector<chat::Message>& msgs = req.messages;
  auto last_user = std::find_if(msgs.rbegin(), msgs.rend(),
                                [](const chat::Message& m) { return m.role == chat::RoleUser; });
  if (last_user == msgs.rend()) {
    return base::Errorf("cohere: at least one user message is required: {}",
                        base::W{chat::ErrInvalidRequest});
  }
  // A conversation that ends with tool outputs sends them as the request's own
  // tool results with an empty message; otherwise the last user message is
  // the message.
  std::size_t trailing = msgs.size();
  while (trailing > 0 && msgs[trailing - 1].role == chat::RoleTool) --trailing;
  std::size_t current = trailing < msgs.size() ? msgs.size()
                                                 : static_cast<std::size_t>(msgs.rend() - last_user - 1);

  cohereChatRequest out{.model = req.model,
                        .max_tokens = req.max_tokens,
                        .temperature = req.temperature,
                        .p = req.top_p};
  if (current < msgs.size()) out.message = msgs[current].Text();
  const chat::Message* last_assistant = nullptr;
  // The call a tool message answers: by id among the latest assistant turn's
  // calls, else by the tool's own name.
  auto result_of = [&](const chat::Message& m) {
    cohereToolResult r{.call = {m.name, "{}"}, .output = ObjectOr(m.content, "output")};
    if (last_assistant != nullptr) {
      for (const chat::ToolCall& call : last_assistant->tool_calls) {
        if (call.id == m.tool_call_id) r.call = CallOf(call);
      }
    }
    return r;
  };
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const chat::Message& m = msgs[i];
    if (i == current) continue;
    if (m.role == chat::RoleTool) {
      cohereToolResult r = result_of(m);
      if (i >= trailing) {
        out.tool_results.push_back(std::move(r));
      } else if (!out.chat_history.empty() && out.chat_history.back().role == "TOOL") {
        out.chat_history.back().tool_results.push_back(std::move(r));
      } else {
        out.chat_history.push_back({.role = "TOOL", .tool_results = {std::move(r)}});
      }
      continue;
    }
    cohereChatMessage h{.role = cohereRole(m.role), .message = m.Text()};
    if (m.role == chat::RoleAssistant) {
      for (const chat::ToolCall& call : m.tool_calls) h.tool_calls.push_back(CallOf(call));
      last_assistant = &m;
    }
    out.chat_history.push_back(std::move(h));
  }
  for (const chat::Tool& t : req.tools) {
    base::Result<std::vector<cohereParameter>> params = ParameterDefinitions(t.parameters);
    if (!params.ok()) {
      return base::Errorf("cohere: http do: cohere: marshal request: {}", base::W{params.error()});
    }
    out.tools.push_back({t.name, t.description, std::move(*params)});
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string finishReason(std::string_view reason) {
  if (reason == "COMPLETE") return "stop";
  if (reason == "MAX_TOKENS") return "length";
  if (reason == "ERROR" || reason == "ERROR_LIMIT" || reason == "ERROR_TOXIC") return "";
  return ToLowerASCII(reason);
}

base::Error classifyHTTPError(int status, std::string_view body) {
  std::string snippet = chat::SanitizeErrorBody(body);
  const base::Sentinel* sentinel = &chat::ErrProviderUnavailable;
  if (status == 401 || status == 403) {
    sentinel = &chat::ErrAuthFailed;
  } else if (status == 429) {
    sentinel = &chat::ErrRateLimited;
  } else if (status == 400) {
    sentinel = ToLowerASCII(snippet).find("context length") != std::string::npos
                   ? &chat::ErrContextLength
                   : &chat::ErrInvalidRequest;
  }
  return base::Errorf("cohere: status {}: {}: {}", status, snippet, base::W{base::Error(*sentinel)});
}

// Reply records: only what the adapter reads.
base::Error FromJSON(const base::json::Value& v, cohereCall& c) {
  base::json::RawMessage params;
  base::Error err =
      base::json::DecodeObject(v, "cohere.cohereToolCall", {{"name", c.name}, {"parameters", params}});
  c.parameters = std::move(params.text);
  return err;
}

struct cohereTokens {
  std::int64_t input_tokens = 0, output_tokens = 0;
};

base::Error FromJSON(const base::json::Value& v, cohereTokens& t) {
  return base::json::DecodeObject(v, "cohere.cohereTokens",
                                  {{"input_tokens", t.input_tokens}, {"output_tokens", t.output_tokens}});
}

struct cohereMeta {
  std::optional<cohereTokens> tokens, billed_units;
};

base::Error FromJSON(const base::json::Value& v, cohereMeta& m) {
  return base::json::DecodeObject(v, "cohere.cohereMeta",
                                  {{"tokens", m.tokens}, {"billed_units", m.billed_units}});
}

struct cohereChatResponse {
  std::string text, generation_id, finish_reason;
  std::vector<cohereCall> tool_calls;
  std::optional<cohereMeta> meta;
};

base::Error FromJSON(const base::json::Value& v, cohereChatResponse& r) {
  return base::json::DecodeObject(v, "cohere.cohereChatResponse",
                                  {{"text", r.text},
                                   {"generation_id", r.generation_id},
                                   {"finish_reason", r.finish_reason},
                                   {"tool_calls", r.tool_calls},
                                   {"meta", r.meta}});
}

struct cohereStreamEvent {
  std::string event_type, text, finish_reason;
  std::vector<cohereCall> tool_calls;
  std::optional<cohereChatResponse> response;
};

base::Error FromJSON(const base::json::Value& v, cohereStreamEvent& e) {
  return base::json::DecodeObject(v, "cohere.cohereStreamEvent",
                                  {{"event_type", e.event_type},
                                   {"text", e.text},
                                   {"tool_calls", e.tool_calls},
                                   {"finish_reason", e.finish_reason},
                                   {"response", e.response}});
}

std::optional<chat::Usage> UsageOf(const std::optional<cohereMeta>& meta) {
  if (!meta) return std::nullopt;
  const std::optional<cohereTokens>& t = meta->tokens ? meta->tokens : meta->billed_units;
  if (!t) return std::nullopt;
  return chat::Usage{.prompt_tokens = t->input_tokens,
                     .completion_tokens = t->output_tokens,
                     .total_tokens = t->input_tokens + t->output_tokens};
}

class stream final : public chat::Stream {
 public:
  explicit stream(std::unique_ptr<base::HttpBodyStream> resp) : resp_(std::move(resp)) {}

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    resp_->Close();
    return {};
  }

  base::Result<chat::Chunk> Next(const base::Context& ctx) override {
    if (base::Error err = ctx.Err()) return err;
    if (closed_ || finished_) return chat::ErrEOF;
    for (;;) {
      if (base::Error err = ctx.Err()) return err;
      base::Result<std::optional<std::string>> read = resp_->ReadLine(std::string::npos - 1);
      if (!read.ok()) return base::Errorf("cohere: stream read: {}", base::W{read.error()});
      if (!read->has_value()) {
        finished_ = true;
        return chat::Chunk{.done = true};
      }
      std::string_view line = **read;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (line.empty() || line.starts_with("event:") || line.starts_with(":")) continue;
      if (line.starts_with("data:")) line = base::TrimSpace(line.substr(5));
      if (!line.starts_with("{")) continue;
      return processStreamLine(line);
    }
  }

 private:
  base::Result<chat::Chunk> processStreamLine(std::string_view line) {
    cohereStreamEvent ev;
    if (base::Error err = base::json::Unmarshal(std::string(line), ev)) {
      return base::Errorf("cohere: decode stream event: {}", base::W{err});
    }
    if (ev.event_type == "text-generation") {
      return chat::Chunk{.delta = std::move(ev.text), .role = chat::RoleAssistant};
    }
    if (ev.event_type == "tool-calls-generation") {
      chat::Chunk chunk{.role = chat::RoleAssistant};
      for (cohereCall& c : ev.tool_calls) {
        chunk.tool_call_deltas.push_back({.index = static_cast<std::int64_t>(chunk.tool_call_deltas.size()),
                                          .name = std::move(c.name),
                                          .args_delta = std::move(c.parameters)});
      }
      return chunk;
    }
    if (ev.event_type == "stream-end") {
      finished_ = true;
      return chat::Chunk{.role = chat::RoleAssistant,
                         .finish_reason = finishReason(ev.finish_reason),
                         .usage = ev.response ? UsageOf(ev.response->meta) : std::nullopt,
                         .done = true};
    }
    return chat::Chunk{};
  }

  std::unique_ptr<base::HttpBodyStream> resp_;
  bool closed_ = false;
  bool finished_ = false;
};

}  // namespace

Provider::Provider(std::string api_key, std::string base_url, base::HttpClient client)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(std::move(client)) {}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  if (config.api_key.empty()) {
    return base::Errorf("cohere: APIKey is required: {}", base::W{chat::ErrInvalidRequest});
  }
  std::string base_url = config.base_url.empty() ? kDefaultBaseURL : config.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base::HttpClient client = config.http_client
                                ? *config.http_client
                                : base::HttpClient({.timeout = kDefaultTimeout});
  return std::make_unique<Provider>(std::move(config.api_key), std::move(base_url),
                                    std::move(client));
}

base::Result<std::unique_ptr<base::HttpBodyStream>> Provider::Send(const base::Context& ctx,
                                                                  const chat::Request& req,
                                                                  bool streaming) {
  base::Result<cohereChatRequest> body = buildChatBody(req);
  if (!body.ok()) return body.error();
  body->stream = streaming;
  // doChat: every failure to send reads "cohere: http do: ...".
  base::Result<std::string> encoded = base::json::Marshal(*body);
  if (!encoded.ok()) {
    return base::Errorf("cohere: http do: cohere: marshal request: {}", base::W{encoded.error()});
  }
  base::HttpRequest http{.method = "POST", .url = base_url_ + "/chat"};
  if (base::Error err = base::CheckRequest(http)) {
    return base::Errorf("cohere: http do: cohere: build request: {}", base::W{err});
  }
  http.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  http.body = std::move(*encoded);
  base::Result<std::unique_ptr<base::HttpBodyStream>> resp = client_.Stream(ctx, http);
  if (!resp.ok()) return base::Errorf("cohere: http do: {}", base::W{resp.error()});
  std::unique_ptr<base::HttpBodyStream> reply = std::move(*resp);
  if (reply->status() < 200 || reply->status() > 299) {
    std::string snippet = reply->ReadAtMost(kErrorBodyLimit);
    reply->Close();
    return classifyHTTPError(reply->status(), snippet);
  }
  return reply;
}

base::Result<chat::Response> Provider::Chat(const base::Context& ctx, const chat::Request& req) {
  base::Result<std::unique_ptr<base::HttpBodyStream>> sent = Send(ctx, req, false);
  if (!sent.ok()) return sent.error();
  std::unique_ptr<base::HttpBodyStream> body = std::move(*sent);
  base::Result<std::string> text = body->ReadAll(base::HttpClient::kDefaultMaxBody);
  body->Close();
  if (!text.ok()) return base::Errorf("cohere: decode response: {}", base::W{text.error()});
  base::Result<base::json::Document> doc = base::json::ParseFirst(std::move(*text));
  cohereChatResponse r;
  base::Error err = doc.ok() ? base::json::Decode(doc->root(), r) : doc.error();
  if (err) return base::Errorf("cohere: decode response: {}", base::W{err});

  chat::Response out{.id = r.generation_id, .model = req.model, .role = chat::RoleAssistant,
                     .content = r.text};
  if (!r.text.empty()) out.parts = chat::Parts{chat::TextPart{.text = r.text}};
  out.finish_reason = finishReason(r.finish_reason);
  for (cohereCall& c : r.tool_calls) {
    out.tool_calls.push_back({.id = "call_" + std::to_string(out.tool_calls.size()),
                              .name = std::move(c.name),
                              .arguments = std::move(c.parameters)});
  }
  if (!out.tool_calls.empty() && (out.finish_reason.empty() || out.finish_reason == "stop")) {
    out.finish_reason = "tool_calls";
  }
  out.usage = UsageOf(r.meta).value_or(chat::Usage{});
  return out;
}

base::Result<std::unique_ptr<chat::Stream>> Provider::ChatStream(const base::Context& ctx,
                                                                const chat::Request& req) {
  base::Result<std::unique_ptr<base::HttpBodyStream>> sent = Send(ctx, req, true);
  if (!sent.ok()) return sent.error();
  return std::unique_ptr<chat::Stream>(std::make_unique<stream>(std::move(*sent)));
}

}  // namespace vantry::provider::cohere
