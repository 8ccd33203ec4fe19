#include "vantry/provider/chatcompletions/engine.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/events.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/send.h"
#include "vantry/provider/common/wire_form.h"

namespace vantry::provider::chatcompletions {

using common::Object;

namespace {

using base::json::Value;

// ---------------------------------------------------------------------------
// Wire records of replies and stream events, read leniently (unknown members
// ignored, missing or null ones left at zero).

using Decoder = std::function<base::Error(const Value&)>;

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
  std::string reasoning_content;
  std::string reasoning;
  std::string name;
  std::vector<WireToolCall> tool_calls;
  std::string tool_call_id;
};

struct WireUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t cached_tokens = 0;  // "prompt_tokens_details"."cached_tokens"
};

chat::Usage ToUsage(const WireUsage& u) {
  return chat::Usage{.prompt_tokens = u.prompt_tokens,
                     .completion_tokens = u.completion_tokens,
                     .total_tokens = u.total_tokens,
                     .cached_tokens = u.cached_tokens};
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

struct WireDeltaToolCall {
  std::int64_t index = 0;
  std::string id;
  std::string type;
  std::optional<WireFunctionCall> function;
};

struct WireDelta {
  std::string role;
  std::string content;
  std::string reasoning_content;
  std::string reasoning;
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

// The text of a "content" value in a kBlocks reply: a text as it is; of a
// list, the texts of its {"type": "text", "text": ...} elements joined;
// anything else empty.
std::string BlockText(const Value& v) {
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

const std::string& ReasoningText(const std::string& reasoning_content, const std::string& reasoning) {
  return reasoning_content.empty() ? reasoning : reasoning_content;
}

// The wire records as one vendor reads them: its Go type names, its content
// form and its reasoning and usage fields.
class Reader {
 public:
  explicit Reader(const Traits& t) : t_(t), names_(*t.names) {}

  base::Error Response(const Value& v, WireResponse& r) const {
    const Decoder choices = [&](const Value& x) {
      return List<WireChoice>(x, r.choices, names_.choice, [&](const Value& c, WireChoice& out) {
        std::int64_t index = 0;
        const Decoder msg = [&](const Value& m) { return Message(m, out.message); };
        return base::json::DecodeObject(
            c, names_.choice, {{"index", index}, {"message", msg}, {"finish_reason", out.finish_reason}});
      });
    };
    const Decoder usage = [&](const Value& u) { return Usage(u, r.usage); };
    return base::json::DecodeObject(v, names_.response,
                                    {{"id", r.id}, {"model", r.model}, {"choices", choices}, {"usage", usage}});
  }

  base::Error StreamChunk(const Value& v, WireStreamChunk& c) const {
    std::string id;
    std::string model;
    const Decoder choices = [&](const Value& x) {
      return List<WireStreamChoice>(x, c.choices, names_.stream_choice, [&](const Value& ch, WireStreamChoice& out) {
        std::int64_t index = 0;
        const Decoder delta = [&](const Value& d) { return Delta(d, out.delta); };
        return base::json::DecodeObject(
            ch, names_.stream_choice, {{"index", index}, {"delta", delta}, {"finish_reason", out.finish_reason}});
      });
    };
    const Decoder usage = [&](const Value& u) {
      if (u.is_null()) return base::Error();
      return Usage(u, c.usage.emplace());
    };
    const Decoder error = [&](const Value& e) {
      if (!e.is_null()) c.error = &e;
      return base::Error();
    };
    return base::json::DecodeObject(
        v, names_.stream_chunk,
        {{"id", id}, {"model", model}, {"choices", choices}, {"usage", usage}, {"error", error}});
  }

 private:
  // Decodes `v` (an array) into `out` with `one` per element, as Go does a slice.
  template <typename T>
  static base::Error List(const Value& v, std::vector<T>& out, std::string_view element,
                          const std::function<base::Error(const Value&, T&)>& one) {
    out.clear();
    if (v.is_null()) return {};
    if (!v.is_array()) return base::json::TypeError(v.KindName(), "[]" + std::string(element));
    base::Error first;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
      out.emplace_back();
      base::Error err = one(item, out.back());
      if (err && !first) first = std::move(err);
    }
    return first;
  }

  // A reasoning field the vendor does not have is an unknown key, ignored
  // whatever it holds.
  Decoder ReasoningField(std::string& target, ReasoningOutput needs) const {
    return [&target, this, needs](const Value& x) {
      const bool wanted = t_.reasoning_output == ReasoningOutput::kReasoningContentOrReasoning ||
                          t_.reasoning_output == needs;
      return wanted ? base::json::Decode(x, target) : base::Error();
    };
  }

  base::Error FunctionCall(const Value& v, WireFunctionCall& f) const {
    return base::json::DecodeObject(v, names_.function_call, {{"name", f.name}, {"arguments", f.arguments}});
  }

  base::Error ToolCalls(const Value& v, std::vector<WireToolCall>& out) const {
    return List<WireToolCall>(v, out, names_.tool_call, [&](const Value& c, WireToolCall& call) {
      const Decoder function = [&](const Value& f) { return FunctionCall(f, call.function); };
      return base::json::DecodeObject(c, names_.tool_call,
                                      {{"id", call.id}, {"type", call.type}, {"function", function}});
    });
  }

  base::Error Message(const Value& v, WireMessage& m) const {
    const Decoder content = [&](const Value& c) {
      if (t_.content_form == ContentForm::kBlocks) {
        m.content = BlockText(c);
        return base::Error();
      }
      return base::json::Decode(c, m.content);
    };
    const Decoder rc = ReasoningField(m.reasoning_content, ReasoningOutput::kReasoningContent);
    const Decoder r = ReasoningField(m.reasoning, ReasoningOutput::kReasoningContentOrReasoning);
    const Decoder tool_calls = [&](const Value& x) { return ToolCalls(x, m.tool_calls); };
    return base::json::DecodeObject(v, names_.message,
                                    {{"role", m.role},
                                     {"content", content},
                                     {"reasoning_content", rc},
                                     {"reasoning", r},
                                     {"name", m.name},
                                     {"tool_calls", tool_calls},
                                     {"tool_call_id", m.tool_call_id}});
  }

  base::Error Delta(const Value& v, WireDelta& d) const {
    const Decoder rc = ReasoningField(d.reasoning_content, ReasoningOutput::kReasoningContent);
    const Decoder r = ReasoningField(d.reasoning, ReasoningOutput::kReasoningContentOrReasoning);
    const Decoder tool_calls = [&](const Value& x) {
      return List<WireDeltaToolCall>(x, d.tool_calls, names_.delta_tool_call,
                                     [&](const Value& c, WireDeltaToolCall& call) {
                                       const Decoder function = [&](const Value& f) {
                                         if (f.is_null()) return base::Error();
                                         return FunctionCall(f, call.function.emplace());
                                       };
                                       return base::json::DecodeObject(c, names_.delta_tool_call,
                                                                       {{"index", call.index},
                                                                        {"id", call.id},
                                                                        {"type", call.type},
                                                                        {"function", function}});
                                     });
    };
    return base::json::DecodeObject(v, names_.delta,
                                    {{"role", d.role},
                                     {"content", d.content},
                                     {"reasoning_content", rc},
                                     {"reasoning", r},
                                     {"tool_calls", tool_calls}});
  }

  base::Error Usage(const Value& v, WireUsage& u) const {
    const Decoder details = [&](const Value& d) {
      if (!t_.cached_tokens) return base::Error();
      return base::json::DecodeObject(d, names_.usage_details, {{"cached_tokens", u.cached_tokens}});
    };
    return base::json::DecodeObject(v, names_.usage,
                                    {{"prompt_tokens", u.prompt_tokens},
                                     {"completion_tokens", u.completion_tokens},
                                     {"total_tokens", u.total_tokens},
                                     {"prompt_tokens_details", details}});
  }

  const Traits& t_;
  const RecordNames& names_;
};

// ---------------------------------------------------------------------------
// Request body
//
// Each message and each tool is written straight into its JSON text, which
// is kept in the record's WireCache: a conversation sent again step after
// step is encoded once, and its earlier messages are only compared with what
// their entry was made from and copied.

// A message's role against one of chat's: the lengths compared first, so
// that a role of another length is told apart without reading it.
bool HasRole(const chat::Message& m, std::string_view role) { return std::string_view(m.role) == role; }

chat::Warning Unsupported(std::string_view message) {
  return chat::Warning{.message = std::string(message), .type = "unsupported-content"};
}

// The traits that shape a message's wire form: an entry made under other
// rules (another vendor filing under the same key) is never reused.
struct MessageRules {
  std::string_view name, image_warning, file_warning, reasoning_warning;
  ReasoningInput reasoning_input;
  ContentForm content_form;
  base::Result<std::string> (*image_url)(const chat::ImagePart& part);

  // Checked for every kept message of every call: texts borrowed from the
  // same traits are equal without reading them.
  friend bool operator==(const MessageRules& a, const MessageRules& b) {
    auto same = [](std::string_view x, std::string_view y) {
      return (x.data() == y.data() && x.size() == y.size()) || x == y;
    };
    return same(a.name, b.name) && same(a.image_warning, b.image_warning) &&
           same(a.file_warning, b.file_warning) && same(a.reasoning_warning, b.reasoning_warning) &&
           a.reasoning_input == b.reasoning_input && a.content_form == b.content_form && a.image_url == b.image_url;
  }
};

MessageRules RulesOf(const Traits& t) {
  return MessageRules{.name = t.name,
                      .image_warning = t.image_warning,
                      .file_warning = t.file_warning,
                      .reasoning_warning = t.reasoning_warning,
                      .reasoning_input = t.reasoning_input,
                      .content_form = t.content_form,
                      .image_url = t.image_url};
}

// What a message's parts become (a message without parts is its content as
// one text); warnings are appended in part order.
struct Converted {
  std::string joined;            // the text, when it had to be joined
  std::string_view text;         // the text
  std::string reasoning_content;  // kReplay, assistant only
  std::vector<std::string> image_urls;
};

void ConvertParts(const Traits& t, const chat::Message& m, Converted& out, std::vector<chat::Warning>& warnings) {
  if (!m.parts) {
    out.text = m.content;
    return;
  }
  const bool assistant = HasRole(m, chat::RoleAssistant);
  for (const chat::Part& part : *m.parts) {
    if (const auto* t_part = std::get_if<chat::TextPart>(&part)) {
      out.joined += t_part->text;
    } else if (const auto* reasoning = std::get_if<chat::ReasoningPart>(&part)) {
      if (t.reasoning_input == ReasoningInput::kReplay) {
        if (assistant) out.reasoning_content += reasoning->text;
      } else if (assistant) {
        warnings.push_back(Unsupported(t.reasoning_warning));
      } else {
        out.joined += reasoning->text;
      }
    } else if (const auto* image = std::get_if<chat::ImagePart>(&part)) {
      if (t.content_form == ContentForm::kText) {
        warnings.push_back(Unsupported(t.image_warning));
        continue;
      }
      base::Result<std::string> url = t.image_url(*image);
      if (!url.ok()) {
        warnings.push_back({.message = fmt::format("{}: {}", t.name, url.error().message()),
                            .type = "invalid-content"});
        continue;
      }
      out.image_urls.push_back(std::move(*url));
    } else if (std::holds_alternative<chat::FilePart>(part)) {
      warnings.push_back(Unsupported(t.file_warning));
    }
  }
  out.text = out.joined;
}

// The fixed member names of the forms below, quoted with their colons
// (base::json::Writer::QuotedKey): written as they are, never scanned.
constexpr std::string_view kRoleKey = R"("role":)";
constexpr std::string_view kContentKey = R"("content":)";
constexpr std::string_view kTextKey = R"("text":)";
constexpr std::string_view kTypeKey = R"("type":)";
constexpr std::string_view kImageURLKey = R"("image_url":)";
constexpr std::string_view kURLKey = R"("url":)";
constexpr std::string_view kReasoningContentKey = R"("reasoning_content":)";
constexpr std::string_view kNameKey = R"("name":)";
constexpr std::string_view kToolCallsKey = R"("tool_calls":)";
constexpr std::string_view kIDKey = R"("id":)";
constexpr std::string_view kFunctionKey = R"("function":)";
constexpr std::string_view kArgumentsKey = R"("arguments":)";
constexpr std::string_view kToolCallIDKey = R"("tool_call_id":)";
constexpr std::string_view kDescriptionKey = R"("description":)";
constexpr std::string_view kParametersKey = R"("parameters":)";
constexpr std::string_view kFunctionText = R"("function")";

// A member under a quoted key; with `omit_empty`, none for an empty text.
void Member(base::json::Writer& w, std::string_view quoted_key, std::string_view text) {
  w.QuotedKey(quoted_key);
  w.String(text);
}
void MemberOmitEmpty(base::json::Writer& w, std::string_view quoted_key, std::string_view text) {
  if (!text.empty()) Member(w, quoted_key, text);
}

// "content": kText always a text; kBlocks a list of blocks once an image is
// sent (the joined text first, whatever the order of the parts was), else
// the text, or null when there is none -- except on a tool message, which
// always carries a text: a vendor of content blocks refuses null there.
void WriteContent(base::json::Writer& w, const Traits& t, bool tool, const Converted& c) {
  w.QuotedKey(kContentKey);
  if (t.content_form == ContentForm::kText) {
    w.String(c.text);
  } else if (!c.image_urls.empty()) {
    w.BeginArray();
    if (!c.text.empty()) {
      w.BeginObject();
      Member(w, kTextKey, c.text);
      Member(w, kTypeKey, "text");
      w.EndObject();
    }
    for (const std::string& url : c.image_urls) {
      w.BeginObject();
      w.QuotedKey(kImageURLKey);
      w.BeginObject();
      Member(w, kURLKey, url);
      w.EndObject();
      Member(w, kTypeKey, "image_url");
      w.EndObject();
    }
    w.EndArray();
  } else if (!c.text.empty() || tool) {
    w.String(c.text);
  } else {
    w.Null();
  }
}

// Writes one message's wire object: role, content, reasoning_content, name,
// tool_calls, tool_call_id, empty ones but the first two left out.
void EncodeMessage(const Traits& t, const chat::Message& m, std::string& json,
                   std::vector<chat::Warning>& warnings) {
  Converted c;
  ConvertParts(t, m, c, warnings);
  const bool tool = HasRole(m, chat::RoleTool);
  base::json::Writer w;
  // Room for the texts with a little escaping, so that the text grows once.
  std::size_t size = 128 + c.text.size() + c.reasoning_content.size() + m.name.size() + m.tool_call_id.size();
  for (const std::string& url : c.image_urls) size += url.size() + 48;
  for (const chat::ToolCall& call : m.tool_calls) size += 64 + call.id.size() + call.name.size() + call.arguments.size();
  w.Reserve(size + size / 8);
  w.BeginObject();
  Member(w, kRoleKey, m.role);
  WriteContent(w, t, tool, c);
  MemberOmitEmpty(w, kReasoningContentKey, c.reasoning_content);
  MemberOmitEmpty(w, kNameKey, m.name);
  if (!m.tool_calls.empty() && HasRole(m, chat::RoleAssistant)) {
    w.QuotedKey(kToolCallsKey);
    w.BeginArray();
    for (std::size_t j = 0; j < m.tool_calls.size(); ++j) {
      const chat::ToolCall& call = m.tool_calls[j];
      w.BeginObject();
      if (call.id.empty()) {
        Member(w, kIDKey, ToolCallID(call, j));
      } else {
        Member(w, kIDKey, call.id);
      }
      w.QuotedKey(kTypeKey);
      w.Encoded(kFunctionText);
      w.QuotedKey(kFunctionKey);
      w.BeginObject();
      MemberOmitEmpty(w, kNameKey, call.name);
      MemberOmitEmpty(w, kArgumentsKey, call.arguments);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  if (tool) MemberOmitEmpty(w, kToolCallIDKey, m.tool_call_id);
  w.EndObject();
  json = std::move(w).str();
}

// One tool's wire object; a "parameters" text that is not JSON leaves the
// failure the encoding of the body reports.
struct EncodedTool {
  chat::Tool source;  // its own cache left out
  std::string json;
  base::Error error;
};

// The key of the run of a conversation's message forms (common::JoinedRun).
constexpr char kRunKey = 0;

// The keys of the tools' entries: one wire form for the vendors that leave
// out empty parameters, one for those that require them.
constexpr char kToolKey = 0;
constexpr char kToolWithParametersKey = 0;

std::shared_ptr<const EncodedTool> Encoded(const chat::Tool& tool, bool parameters_required) {
  const char* key = parameters_required ? &kToolWithParametersKey : &kToolKey;
  std::shared_ptr<const EncodedTool> entry = tool.wire_cache.Find<EncodedTool>(key);
  if (entry != nullptr && entry->source == tool) return entry;
  auto out = std::make_shared<EncodedTool>();
  base::json::Writer w;
  w.BeginObject();
  w.QuotedKey(kFunctionKey);
  w.BeginObject();
  MemberOmitEmpty(w, kDescriptionKey, tool.description);
  Member(w, kNameKey, tool.name);
  if (!tool.parameters.empty() || parameters_required) {
    w.QuotedKey(kParametersKey);
    w.Raw(tool.parameters.empty() ? common::kEmptyToolParameters : std::string_view(tool.parameters));
  }
  w.EndObject();
  w.QuotedKey(kTypeKey);
  w.Encoded(kFunctionText);
  w.EndObject();
  out->error = w.error();
  out->json = std::move(w).str();
  out->source = chat::Tool{.name = tool.name, .description = tool.description, .parameters = tool.parameters};
  tool.wire_cache.Store(key, std::shared_ptr<const EncodedTool>(out));
  return out;
}

struct EncodedTools {
  std::vector<std::shared_ptr<const EncodedTool>> entries;
};

void ToJSON(base::json::Writer& w, const EncodedTools& list) {
  w.BeginArray();
  for (const auto& e : list.entries) {
    if (e->error) {
      w.Fail(e->error);
      w.Null();
    } else {
      w.Encoded(e->json);
    }
  }
  w.EndArray();
}

// The named form nests the name in a "function" object.
Object NamedFunction(const std::string& tool) {
  Object function;
  function.Set("name", tool);
  Object out;
  out.Set("type", std::string("function"));
  out.Set("function", std::move(function));
  return out;
}

// ---------------------------------------------------------------------------
// Stream events

class ChunkDecoder final : public EventDecoder {
 public:
  ChunkDecoder(const Traits& t, std::string api_key) : t_(t), api_key_(std::move(api_key)) {}

  base::Result<StreamEvent> Decode(std::string data) override {
    base::Result<base::json::Document> doc = common::ParseEvent(std::move(data));
    WireStreamChunk event;
    base::Error err = doc.ok() ? Reader(t_).StreamChunk(doc->root(), event) : doc.error();
    if (err) return base::Errorf("{}: {}: {}", t_.name, t_.chunk_failure, base::W{err});
    StreamEvent out;
    if (event.error != nullptr && event.choices.empty()) {
      // The vendor gave up mid-stream: a failure, never a normal end.
      out.terminal = base::Errorf("{}: stream error: {}: {}", t_.name, common::EventErrorMessage(*event.error, api_key_),
                                  base::W{chat::ErrProviderUnavailable});
      return out;
    }
    chat::Chunk& chunk = out.chunk;
    if (event.usage) chunk.usage = ToUsage(*event.usage);
    if (event.choices.empty()) {
      // Usage alone is a chunk of its own only where chunks carry usage.
      out.ok = event.usage.has_value() && t_.stream_usage == StreamUsage::kPerEvent;
      return out;
    }
    WireStreamChoice& choice = event.choices.front();
    chunk.role = choice.delta.role.empty() ? std::string(chat::RoleAssistant) : choice.delta.role;
    chunk.delta = std::move(choice.delta.content);
    chunk.reasoning_delta = ReasoningText(choice.delta.reasoning_content, choice.delta.reasoning);
    chunk.finish_reason = std::move(choice.finish_reason);
    chunk.done = !chunk.finish_reason.empty();
    for (WireDeltaToolCall& call : choice.delta.tool_calls) {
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
  const Traits& t_;
  std::string api_key_;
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
  for (std::size_t i = 0; i < req.messages.size(); ++i) {
    const chat::Message& m = req.messages[i];
    if (m.tool_call_id.empty() && HasRole(m, chat::RoleTool)) return MissingToolCallID(t.name, i);
  }
  Body out;
  // Each message's form is filed under the traits' address (the rules kept
  // with it say whether the traits found there are still the ones it was
  // made under), the run of them on the first message under kRunKey.
  common::EncodedList<MessageRules> messages = common::KeptEncodings(
      req.messages, &t, &kRunKey, RulesOf(t), out.warnings, out.size_hint,
      [&](const chat::Message& m, std::string& json, std::vector<chat::Warning>& warnings) {
        EncodeMessage(t, m, json, warnings);
      });

  Object& body = out.object;
  body.Set("model", req.model);
  body.Set("messages", std::move(messages));
  body.Set("stream", stream);
  if (!req.tools.empty()) {
    EncodedTools tools;
    tools.entries.reserve(req.tools.size());
    for (const chat::Tool& tool : req.tools) {
      tools.entries.push_back(Encoded(tool, t.tool_parameters_required));
      out.size_hint += tools.entries.back()->json.size() + 1;
    }
    body.Set("tools", std::move(tools));
    if (t.parallel_tool_calls) body.Set("parallel_tool_calls", true);
  }
  if (base::Error err = SetToolChoice(t.name, body, req.tool_choice, &NamedFunction)) return err;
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
  // The other members: the model, the settings, the stop words and what a
  // vendor adds, with room to spare.
  out.size_hint += req.model.size() + 1024;
  for (const std::string& s : req.stop) out.size_hint += s.size() + 8;
  return out;
}

base::Error SetToolChoice(std::string_view name, Object& body, const std::optional<chat::ToolChoice>& choice,
                          Object (*named)(const std::string& tool)) {
  if (!choice) return {};
  if (choice->type == chat::ToolChoiceAuto || choice->type == chat::ToolChoiceNone ||
      choice->type == chat::ToolChoiceRequired) {
    body.Set("tool_choice", choice->type);
    return {};
  }
  if (choice->type == chat::ToolChoiceTool) {
    if (choice->name.empty()) {
      return base::Errorf("{}: tool_choice type=tool requires Name: {}", name, base::W{chat::ErrInvalidRequest});
    }
    body.Set("tool_choice", named(choice->name));
    return {};
  }
  return base::Errorf("{}: unknown tool_choice type {}: {}", name, base::Quote(choice->type),
                      base::W{chat::ErrInvalidRequest});
}

base::Error MissingToolCallID(std::string_view name, std::size_t index) {
  return base::Errorf("{}: tool message at index {} missing ToolCallID: {}", name, index,
                      base::W{chat::ErrInvalidRequest});
}

std::string ToolCallID(const chat::ToolCall& call, std::size_t j) {
  return call.id.empty() ? fmt::format("call_{}", j) : call.id;
}

base::Result<base::HttpRequest> NewRequest(const Traits& t, const Endpoint& endpoint, const Object& body,
                                           std::size_t size_hint) {
  const std::string marshal = fmt::format("{}: marshal request", t.name);
  const std::string build = fmt::format("{}: build request", t.name);
  return common::NewJSONPost(endpoint.url, body, common::JSONHeaders({endpoint.auth}),
                             {.marshal = marshal, .build = build}, size_hint);
}

base::Result<chat::Response> ReadResponse(const Traits& t, base::HttpBodyStream& body,
                                          std::vector<chat::Warning> warnings) {
  base::Result<base::json::Document> doc = common::ReadReply(body, t.name, t.reply_failure);
  if (!doc.ok()) return doc.error();
  WireResponse wire;
  if (base::Error err = Reader(t).Response(doc->root(), wire)) {
    return base::Errorf("{}: {}: {}", t.name, t.reply_failure, base::W{err});
  }
  chat::Response out;
  out.id = std::move(wire.id);
  out.model = std::move(wire.model);
  out.role = chat::RoleAssistant;
  out.usage = ToUsage(wire.usage);
  out.warnings = std::move(warnings);
  if (t.decode_reply_extra != nullptr) {
    if (base::Error err = t.decode_reply_extra(doc->root(), out)) {
      return base::Errorf("{}: {}: {}", t.name, t.reply_failure, base::W{err});
    }
  }
  if (wire.choices.empty()) return out;
  WireChoice& choice = wire.choices.front();
  WireMessage& msg = choice.message;
  if (!msg.role.empty()) out.role = msg.role;
  if (const std::string& reasoning = ReasoningText(msg.reasoning_content, msg.reasoning); !reasoning.empty()) {
    out.parts.emplace().push_back(chat::ReasoningPart{.text = reasoning});
  }
  out.content = std::move(msg.content);
  if (!out.content.empty()) {
    if (!out.parts) out.parts.emplace();
    out.parts->push_back(chat::TextPart{.text = out.content});
  }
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

std::unique_ptr<EventDecoder> NewEventDecoder(const Traits& traits, std::string api_key) {
  return std::make_unique<ChunkDecoder>(traits, std::move(api_key));
}

StreamRules Rules(const Traits& traits) { return {.holds_final = true, .usage = traits.stream_usage}; }

Endpoint FamilyProvider::EndpointFor(std::string_view path) const {
  return Endpoint{.client = &client(),
                  .url = base_url() + std::string(path),
                  .auth = {"Authorization", "Bearer " + api_key()},
                  .api_key = api_key()};
}

base::Result<common::Outgoing> FamilyProvider::Prepare(const base::Context& /*ctx*/, const chat::Request& req,
                                                       bool stream) const {
  base::Result<Body> body = BuildBody(traits_, req, stream);
  if (!body.ok()) return body.error();
  Endpoint endpoint = ChatEndpoint();
  base::Result<base::HttpRequest> http_req =
      common::NewJSONPost(std::move(endpoint.url), body->object, common::JSONHeaders({std::move(endpoint.auth)}),
                          {.marshal = marshal_failure_, .build = build_failure_}, body->size_hint);
  if (!http_req.ok()) return http_req.error();
  if (stream) common::SetHeader(http_req->headers, "Accept", "text/event-stream");
  return common::Outgoing{.request = std::move(*http_req),
                          .failures = common::ChatFailures(traits_.name, api_key()),
                          .warnings = std::move(body->warnings)};
}

base::Result<chat::Response> FamilyProvider::ReadAnswer(base::HttpBodyStream& body, const chat::Request& /*req*/,
                                                        std::vector<chat::Warning> warnings) const {
  return ReadResponse(traits_, body, std::move(warnings));
}

std::unique_ptr<chat::Stream> FamilyProvider::OpenStream(std::unique_ptr<base::HttpBodyStream> body,
                                                         const chat::Request& /*req*/,
                                                         std::vector<chat::Warning> warnings) const {
  return NewEventStream(std::move(body), traits_.name, NewEventDecoder(traits_, api_key()), std::move(warnings),
                        Rules(traits_));
}

}  // namespace vantry::provider::chatcompletions
