#include "vantry/provider/anthropic/anthropic.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/numeric.h"
#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/anthropic/anthropic_internal.h"
#include "vantry/provider/common/event_chat_stream.h"
#include "vantry/provider/common/options.h"
#include "vantry/provider/common/redact.h"
#include "vantry/provider/common/send.h"
#include "vantry/provider/common/wire_form.h"

namespace vantry::provider::anthropic {
namespace internal {

void ToJSON(base::json::Writer& w, const WireContent& c) {
  w.BeginObject();
  w.Member("type", c.type);
  w.MemberOmitEmpty("text", c.text);
  w.MemberOmitEmpty("id", c.id);
  w.MemberOmitEmpty("name", c.name);
  if (!c.input.empty()) {
    w.Key("input");
    w.Raw(c.input);
  }
  w.MemberOmitEmpty("tool_use_id", c.tool_use_id);
  w.MemberOmitEmpty("content", c.content);
  w.MemberOmitEmpty("thinking", c.thinking);
  w.MemberOmitEmpty("signature", c.signature);
  if (c.has_source) {
    w.Key("source");
    w.BeginObject();
    w.Member("type", "base64");
    w.Member("media_type", c.source_media_type);
    w.Key("data");
    w.Base64(c.source_data);
    w.EndObject();
  }
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const WireMessage& m) {
  w.BeginObject();
  w.Member("role", m.role);
  w.Member("content", m.content);
  w.EndObject();
}

// Read from a reply: only the members the adapter uses.
base::Error FromJSON(const base::json::Value& v, WireContent& c) {
  base::json::RawMessage input;
  base::Error err = base::json::DecodeObject(v, "anthropic.wireContent",
                                             {{"type", c.type},
                                              {"text", c.text},
                                              {"id", c.id},
                                              {"name", c.name},
                                              {"input", input},
                                              {"thinking", c.thinking},
                                              {"signature", c.signature}});
  c.input = std::move(input.text);
  return err;
}

}  // namespace internal

namespace {

using internal::Body;
using internal::Built;
using internal::WireContent;
using internal::WireMessage;

constexpr char kDefaultBaseURL[] = "https://api.anthropic.com";
constexpr std::int64_t defaultMaxTokens = 4096;
constexpr char kSignatureKey[] = "anthropic:thinking_signature";

struct anthropicProviderOptions {
  std::string reasoning_effort{};
  std::int64_t thinking_budget_tokens = 0;
  bool disable_system_cache = false;
};

[[maybe_unused]] void ToJSON(base::json::Writer& w, const anthropicProviderOptions& o) {
  w.BeginObject();
  w.MemberOmitEmpty("reasoning_effort", o.reasoning_effort);
  w.MemberOmitEmpty("thinking_budget_tokens", o.thinking_budget_tokens);
  w.MemberOmitEmpty("disable_system_cache", o.disable_system_cache);
  w.EndObject();
}

[[maybe_unused]] base::Error FromJSON(const base::json::Value& v, anthropicProviderOptions& o) {
  return base::json::DecodeObject(v, "anthropic.anthropicProviderOptions",
                                  {{"reasoning_effort", o.reasoning_effort},
                                   {"thinking_budget_tokens", o.thinking_budget_tokens},
                                   {"disable_system_cache", o.disable_system_cache}});
}

// The thinking budget of each effort level; "max" has none.
std::int64_t reasoningEffortBudget(std::string_view effort) {
  if (effort == "low") return 1024;
  if (effort == "medium") return 4096;
  if (effort == "high") return 16384;
  if (effort == "xhigh") return 32768;
  return 0;
}

bool IsAdaptiveEffortLevel(std::string_view effort) {
  return effort == "low" || effort == "medium" || effort == "high" || effort == "xhigh" ||
         effort == "max";
}

constexpr std::array<std::string_view, 6> adaptiveOnlyModelPrefixes = {
    "claude-sonnet-5",  "claude-opus-4-8",  "claude-opus-4-7",
    "claude-fable-5", "claude-mythos-5", "claude-mythos-preview"};

bool isAdaptiveOnlyModel(std::string_view model) {
  return std::any_of(adaptiveOnlyModelPrefixes.begin(), adaptiveOnlyModelPrefixes.end(),
                     [&](std::string_view p) { return model.starts_with(p); });
}

using common::ToLowerASCII;

chat::Warning UnsupportedContent(std::string message) {
  return {.message = std::move(message), .type = "unsupported-content"};
}

std::string PartTypeName(const chat::Part& part) {
  switch (part.index()) {
    case 1:
      return "chat.TextPart";
    case 2:
      return "chat.ImagePart";
    case 3:
      return "chat.FilePart";
    case 4:
      return "chat.ReasoningPart";
    default:
      return "<nil>";
  }
}

std::string BytesText(const std::vector<std::uint8_t>& data) {
  return std::string(data.begin(), data.end());
}

void buildUserContent(const chat::Message& m, std::vector<WireContent>& out,
                      std::vector<chat::Warning>& warnings) {
  std::optional<chat::Parts> parts = m.GetParts();
  if (!parts) return;
  for (const chat::Part& part : *parts) {
    if (const auto* t = std::get_if<chat::TextPart>(&part)) {
      if (!t->text.empty()) out.push_back({.type = "text", .text = t->text});
    } else if (const auto* img = std::get_if<chat::ImagePart>(&part)) {
      if (!img->data.empty()) {
        out.push_back({.type = "image",
                       .source_media_type = img->media_type.empty() ? "image/png" : img->media_type,
                       .source_data = BytesText(img->data),
                       .has_source = true});
      } else if (!img->url.empty()) {
        warnings.push_back(UnsupportedContent(
            "anthropic: URL-based images not supported; use Data (inline base64)"));
      }
    } else if (std::holds_alternative<chat::FilePart>(part)) {
      warnings.push_back(UnsupportedContent("anthropic: FilePart not supported"));
    } else if (std::holds_alternative<chat::ReasoningPart>(part)) {
      warnings.push_back(UnsupportedContent("anthropic: ReasoningPart on user message dropped"));
    }
  }
}

// The "input" of a tool_use block: {} for blank arguments, the arguments when
// they are one JSON value, else an object holding them as "_content".
std::string ToolInput(const std::string& arguments) {
  if (base::TrimSpace(arguments).empty()) return "{}";
  if (base::json::Parse(arguments).ok()) return arguments;
  base::json::Writer w;
  w.BeginObject();
  w.Member("_content", arguments);
  w.EndObject();
  return std::move(w).str();
}

void buildAssistantContent(const chat::Message& m, std::vector<WireContent>& out,
                           std::vector<chat::Warning>& warnings) {
  if (std::optional<chat::Parts> parts = m.GetParts()) {
    for (const chat::Part& part : *parts) {
      if (const auto* t = std::get_if<chat::TextPart>(&part)) {
        if (!t->text.empty()) out.push_back({.type = "text", .text = t->text});
      } else if (const auto* r = std::get_if<chat::ReasoningPart>(&part)) {
        WireContent block{.type = "thinking", .thinking = r->text};
        if (auto it = r->provider_metadata.find(kSignatureKey); it != r->provider_metadata.end()) {
          if (const nlohmann::json* v = it->second.json(); v != nullptr && v->is_string()) {
            block.signature = v->get<std::string>();
          } else if (const std::string* s = it->second.get<std::string>()) {
            block.signature = *s;
          }
        }
        out.push_back(std::move(block));
      } else {
        warnings.push_back(
            UnsupportedContent("anthropic: " + PartTypeName(part) + " on assistant message dropped"));
      }
    }
  }
  for (const chat::ToolCall& call : m.tool_calls) {
    out.push_back({.type = "tool_use", .id = call.id, .name = call.name,
                   .input = ToolInput(call.arguments)});
  }
}

struct wireUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
};

base::Error FromJSON(const base::json::Value& v, wireUsage& u) {
  return base::json::DecodeObject(v, "anthropic.wireUsage",
                                  {{"input_tokens", u.input_tokens},
                                   {"output_tokens", u.output_tokens},
                                   {"cache_creation_input_tokens", u.cache_creation_input_tokens},
                                   {"cache_read_input_tokens", u.cache_read_input_tokens}});
}

struct wireResponse {
  std::string id, model, role;
  std::vector<WireContent> content;
  std::string stop_reason;
  wireUsage usage;
};

base::Error FromJSON(const base::json::Value& v, wireResponse& r) {
  return base::json::DecodeObject(v, "anthropic.wireResponse",
                                  {{"id", r.id},
                                   {"model", r.model},
                                   {"role", r.role},
                                   {"content", r.content},
                                   {"stop_reason", r.stop_reason},
                                   {"usage", r.usage}});
}

chat::Usage usageFromWire(std::int64_t in, std::int64_t out, std::int64_t creation,
                          std::int64_t read) {
  using base::SaturatingAdd;
  const std::int64_t prompt = SaturatingAdd(SaturatingAdd(in, creation), read);
  return {.prompt_tokens = prompt,
          .completion_tokens = out,
          .total_tokens = SaturatingAdd(prompt, out),
          .cached_tokens = read,
          .cache_creation_tokens = creation};
}

std::string mapStopReason(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "max_tokens") return "length";
  return ToLowerASCII(reason);
}

base::Error classifyHTTPError(int status, const common::FailedBody& body) {
  const base::Sentinel* sentinel = &chat::ErrProviderUnavailable;
  if (status == 401 || status == 403) {
    sentinel = &chat::ErrAuthFailed;
  } else if (status == 429) {
    sentinel = &chat::ErrRateLimited;
  } else if (status == 400) {
    std::string lower = ToLowerASCII(body.cleaned);
    bool too_long = lower.find("prompt is too long") != std::string::npos ||
                    lower.find("input is too long") != std::string::npos ||
                    lower.find("context length") != std::string::npos;
    sentinel = too_long ? &chat::ErrContextLength : &chat::ErrInvalidRequest;
  }
  return base::Errorf("anthropic: status {}: {}: {}", status, body.shown, base::W{base::Error(*sentinel)});
}

common::SendFailures Failures(std::string_view api_key) {
  return {.transport = common::WrapAs("anthropic: http do"), .status = classifyHTTPError, .api_key = api_key};
}

// ---------------------------------------------------------------------------
// The event stream.

struct wireSSEMsgData {
  std::optional<wireUsage> usage;
};

base::Error FromJSON(const base::json::Value& v, wireSSEMsgData& m) {
  return base::json::DecodeObject(v, "anthropic.wireSSEMsgData", {{"usage", m.usage}});
}

struct wireStreamError {
  std::string type, message;
};

base::Error FromJSON(const base::json::Value& v, wireStreamError& e) {
  return base::json::DecodeObject(v, "anthropic.wireStreamError",
                                  {{"type", e.type}, {"message", e.message}});
}

struct wireSSEEvent {
  std::string type;
  std::optional<wireSSEMsgData> message;
  std::int64_t index = 0;
  std::optional<WireContent> content_block;
  base::json::RawMessage delta;
  std::optional<wireUsage> usage;
  std::optional<wireStreamError> error;
};

base::Error FromJSON(const base::json::Value& v, wireSSEEvent& e) {
  return base::json::DecodeObject(v, "anthropic.wireSSEEvent",
                                  {{"type", e.type},
                                   {"message", e.message},
                                   {"index", e.index},
                                   {"content_block", e.content_block},
                                   {"delta", e.delta},
                                   {"usage", e.usage},
                                   {"error", e.error}});
}

struct wireContentDelta {
  std::string type, text, partial_json, thinking, signature;
};

base::Error FromJSON(const base::json::Value& v, wireContentDelta& d) {
  return base::json::DecodeObject(v, "anthropic.wireContentDelta",
                                  {{"type", d.type},
                                   {"text", d.text},
                                   {"partial_json", d.partial_json},
                                   {"thinking", d.thinking},
                                   {"signature", d.signature}});
}

struct wireMsgDelta {
  std::string stop_reason;
};

base::Error FromJSON(const base::json::Value& v, wireMsgDelta& d) {
  return base::json::DecodeObject(v, "anthropic.wireMsgDelta", {{"stop_reason", d.stop_reason}});
}

// Decodes a raw member ("delta") into a record; absent or null leaves it zero.
template <typename T>
base::Error DecodeRaw(const base::json::RawMessage& raw, T& out) {
  if (raw.text.empty()) return {};
  return base::json::Unmarshal(raw.text, out);
}

struct streamToolBlock {
  std::string id, name;
};

class stream final : public common::EventChatStream {
 public:
  stream(std::unique_ptr<base::HttpBodyStream> resp, std::vector<chat::Warning> warnings, std::string api_key)
      : EventChatStream(common::EventReader(std::move(resp), "anthropic: stream read", common::Framing::kEvents),
                        std::move(warnings)),
        apiKey_(std::move(api_key)) {}

 private:
  // The end of the body before "message_stop": a final chunk without a reason.
  base::Result<chat::Chunk> OnEnd() override { return Final(""); }

  Step OnEvent(std::string data) override {
    wireSSEEvent e;
    if (base::Error err = common::DecodeEvent(std::move(data), e)) {
      return base::Errorf("anthropic: stream read: anthropic: decode SSE event: {}", base::W{err});
    }
    if (e.type == "message_start") {
      if (e.message && e.message->usage) {
        inputTokens_ = e.message->usage->input_tokens;
        cachedTokens_ = e.message->usage->cache_read_input_tokens;
        cacheCreationTokens_ = e.message->usage->cache_creation_input_tokens;
      }
    } else if (e.type == "content_block_start") {
      if (e.content_block && e.content_block->type == "tool_use") {
        toolBlocks_[e.index] = {e.content_block->id, e.content_block->name};
        sawToolCall_ = true;
      }
    } else if (e.type == "content_block_delta") {
      wireContentDelta d;
      if (base::Error err = DecodeRaw(e.delta, d)) {
        return base::Errorf("anthropic: decode content_block_delta: {}", base::W{err});
      }
      chat::Chunk chunk{.role = chat::RoleAssistant};
      if (d.type == "text_delta") {
        chunk.delta = d.text;
      } else if (d.type == "thinking_delta") {
        chunk.reasoning_delta = d.thinking;
      } else if (d.type == "input_json_delta") {
        auto it = toolBlocks_.find(e.index);
        if (it == toolBlocks_.end()) return Nothing();
        chunk.tool_call_deltas.push_back({.index = e.index,
                                          .id = it->second.id,
                                          .name = it->second.name,
                                          .args_delta = d.partial_json});
      } else {
        return Nothing();
      }
      return Hand(std::move(chunk));
    } else if (e.type == "message_delta") {
      wireMsgDelta d;
      if (base::Error err = DecodeRaw(e.delta, d)) {
        return base::Errorf("anthropic: decode message_delta: {}", base::W{err});
      }
      finishReason_ = d.stop_reason;
      if (e.usage) {
        outputTokens_ = e.usage->output_tokens;
        if (e.usage->cache_read_input_tokens > 0) cachedTokens_ = e.usage->cache_read_input_tokens;
        if (e.usage->cache_creation_input_tokens > 0) {
          cacheCreationTokens_ = e.usage->cache_creation_input_tokens;
        }
      }
    } else if (e.type == "message_stop") {
      std::string reason = mapStopReason(finishReason_);
      if (sawToolCall_ && (reason.empty() || reason == "stop")) reason = "tool_calls";
      End();
      return Hand(Final(std::move(reason)));
    } else if (e.type == "error") {
      // The vendor broke off the answer (overloaded, rate limited, ...): a
      // failure, never a clean end.
      End();
      wireStreamError se = e.error.value_or(wireStreamError{});
      std::string detail = se.type;
      if (!se.message.empty()) detail += (detail.empty() ? "" : ": ") + se.message;
      const base::Sentinel& sentinel = se.type == "rate_limit_error"
                                           ? chat::ErrRateLimited
                                           : chat::ErrProviderUnavailable;
      return base::Errorf("anthropic: stream error: {}: {}",
                          common::RedactCleaned(chat::SanitizeErrorBody(detail), apiKey_),
                          base::W{base::Error(sentinel)});
    }
    return Nothing();
  }

  chat::Chunk Final(std::string finish_reason) {
    return chat::Chunk{.role = chat::RoleAssistant,
                       .finish_reason = std::move(finish_reason),
                       .usage = usageFromWire(inputTokens_, outputTokens_, cacheCreationTokens_,
                                              cachedTokens_),
                       .done = true};
  }

  std::int64_t inputTokens_ = 0;
  std::int64_t outputTokens_ = 0;
  std::int64_t cachedTokens_ = 0;
  std::int64_t cacheCreationTokens_ = 0;
  std::string finishReason_;
  bool sawToolCall_ = false;
  std::string apiKey_;
  std::map<std::int64_t, streamToolBlock> toolBlocks_;
};

}  // namespace

namespace internal {

// The key of the messages' kept wire forms.
constexpr char kMessageKey = 0;

// One message's wire object. Nothing in it can fail to encode: a tool_use
// input is one JSON value (ToolInput).
std::string EncodeMessage(const chat::Message& m, std::vector<chat::Warning>& warnings) {
  WireMessage wm;
  if (m.role == chat::RoleUser) {
    wm.role = "user";
    buildUserContent(m, wm.content, warnings);
  } else if (m.role == chat::RoleAssistant) {
    wm.role = "assistant";
    buildAssistantContent(m, wm.content, warnings);
  } else if (m.role == chat::RoleTool) {
    wm.role = "user";
    wm.content.push_back({.type = "tool_result", .tool_use_id = m.tool_call_id, .content = m.Text()});
  } else {
    wm.role = "user";
    wm.content.push_back({.type = "text", .text = m.Text()});
  }
  if (wm.content.empty()) wm.content.push_back({.type = "text"});
  base::json::Writer w;
  ToJSON(w, wm);
  return std::move(w).str();
}

base::Result<Built> BuildBody(const chat::Request& req, bool stream) {
  if (req.model.empty()) {
    return base::Errorf("anthropic: model is required: {}", base::W{chat::ErrInvalidRequest});
  }
  if (req.messages.empty()) {
    return base::Errorf("anthropic: at least one message is required: {}",
                        base::W{chat::ErrInvalidRequest});
  }
  Built built;
  Body& body = built.body;
  std::vector<chat::Warning>& warnings = built.warnings;
  std::vector<std::string> system_texts;
  for (const chat::Message& m : req.messages) {
    if (m.role == chat::RoleSystem) {
      if (std::string text = m.Text(); !text.empty()) system_texts.push_back(std::move(text));
      continue;
    }
    if (m.role == chat::RoleTool && m.tool_call_id.empty()) {
      return base::Errorf("anthropic: tool message missing ToolCallID: {}", base::W{chat::ErrInvalidRequest});
    }
    auto entry = common::KeptEncoding(m, &kMessageKey, common::FixedRules{},
                                      [&](std::string& json, std::vector<chat::Warning>& kept_warnings) {
                                        json = EncodeMessage(m, kept_warnings);
                                      });
    warnings.insert(warnings.end(), entry->warnings.begin(), entry->warnings.end());
    body.messages.entries.push_back(std::move(entry));
  }
  body.model = req.model;

  base::Result<anthropicProviderOptions> read =
      chat::ProviderOptionsFor<anthropicProviderOptions>(req.provider_options, "anthropic");
  anthropicProviderOptions opts = read.ok() ? *read : anthropicProviderOptions{};

  if (!system_texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system_texts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += system_texts[i];
    }
    body.system = std::move(joined);
    body.system_cached = !opts.disable_system_cache;
  }

  const std::string& effort = opts.reasoning_effort;
  const std::int64_t budget = opts.thinking_budget_tokens;
  std::int64_t max_tokens = req.max_tokens != 0 ? req.max_tokens : defaultMaxTokens;
  bool adaptive_only = isAdaptiveOnlyModel(req.model);
  bool legacy_thinking = false;
  auto enable_budget = [&](std::int64_t n, const std::string& label) -> base::Error {
    if (n >= max_tokens) {
      if (req.max_tokens != 0) {
        return base::Errorf(
            "anthropic: {} maps to budget_tokens {}, must be less than max_tokens ({}): {}", label,
            n, max_tokens, base::W{chat::ErrInvalidRequest});
      }
      max_tokens = n + defaultMaxTokens;
    }
    body.thinking_type = "enabled";
    body.budget_tokens = n;
    legacy_thinking = true;
    return {};
  };
  if (adaptive_only) {
    if (budget > 0) {
      return base::Errorf(
          "anthropic: thinking_budget_tokens is not supported on {} (adaptive-only thinking "
          "model); use reasoning_effort instead: {}",
          req.model, base::W{chat::ErrInvalidRequest});
    }
    if (effort == "none") {
      body.thinking_type = "disabled";
    } else if (IsAdaptiveEffortLevel(effort)) {
      body.thinking_type = "adaptive";
      body.effort = effort;
    }
  } else if (budget > 0) {
    if (base::Error err = enable_budget(budget, fmt::format("thinking_budget_tokens ({})", budget))) {
      return err;
    }
  } else if (effort == "none") {
    body.thinking_type = "disabled";
  } else if (std::int64_t n = reasoningEffortBudget(effort); n > 0) {
    if (base::Error err = enable_budget(n, "reasoning_effort " + base::Quote(effort))) return err;
  }
  body.max_tokens = max_tokens;

  if (!req.tools.empty()) body.tools = req.tools;
  if (req.tool_choice) {
    const chat::ToolChoice& tc = *req.tool_choice;
    std::optional<chat::ToolChoice> choice;
    if (tc.type == chat::ToolChoiceAuto) {
      choice = chat::ToolChoice{.type = "auto"};
    } else if (tc.type == chat::ToolChoiceRequired) {
      choice = chat::ToolChoice{.type = "any"};
    } else if (tc.type == chat::ToolChoiceTool) {
      if (tc.name.empty()) {
        return base::Errorf("anthropic: tool_choice type=tool requires Name: {}",
                            base::W{chat::ErrInvalidRequest});
      }
      choice = chat::ToolChoice{.type = "tool", .name = tc.name};
    } else if (tc.type == chat::ToolChoiceNone) {
      body.tools.reset();
      if (!req.tools.empty()) {
        warnings.push_back({.message = "anthropic: tool_choice=none omitted tool definitions from "
                                       "request; tool_use blocks in conversation history may "
                                       "still reference past tools",
                            .type = "unsupported-option"});
      }
    } else {
      return base::Errorf("anthropic: unknown tool_choice type {}: {}", base::Quote(tc.type),
                          base::W{chat::ErrInvalidRequest});
    }
    if (body.tools && choice) body.tool_choice = std::move(choice);
  }

  if (adaptive_only || legacy_thinking) {
    if (req.temperature != 0 || req.top_p != 0) {
      warnings.push_back(
          {.message = "anthropic: temperature/top_p are not supported on this model/mode; both "
                      "omitted",
           .type = "unsupported-option"});
    }
  } else {
    if (req.temperature != 0) body.temperature = req.temperature;
    if (req.top_p != 0) body.top_p = req.top_p;
  }
  body.stop_sequences = req.stop;
  body.stream = stream;
  return built;
}

base::Result<std::string> Encode(const Body& b) {
  base::json::Writer w;
  w.BeginObject();
  w.Member("max_tokens", b.max_tokens);
  w.Member("messages", b.messages);
  w.Member("model", b.model);
  if (!b.effort.empty()) {
    w.Key("output_config");
    w.BeginObject();
    w.Member("effort", b.effort);
    w.EndObject();
  }
  w.MemberOmitEmpty("stop_sequences", b.stop_sequences);
  if (b.stream) w.Member("stream", true);
  if (b.system) {
    w.Key("system");
    if (b.system_cached) {
      w.BeginArray();
      w.BeginObject();
      w.Key("cache_control");
      w.BeginObject();
      w.Member("type", "ephemeral");
      w.EndObject();
      w.Member("text", *b.system);
      w.Member("type", "text");
      w.EndObject();
      w.EndArray();
    } else {
      w.String(*b.system);
    }
  }
  if (b.temperature) w.Member("temperature", *b.temperature);
  if (!b.thinking_type.empty()) {
    w.Key("thinking");
    w.BeginObject();
    if (b.thinking_type == "enabled") w.Member("budget_tokens", b.budget_tokens);
    w.Member("type", b.thinking_type);
    w.EndObject();
  }
  if (b.tool_choice) {
    w.Key("tool_choice");
    w.BeginObject();
    w.MemberOmitEmpty("name", b.tool_choice->name);
    w.Member("type", b.tool_choice->type);
    w.EndObject();
  }
  if (b.tools) {
    w.Key("tools");
    w.BeginArray();
    for (const chat::Tool& t : *b.tools) {
      w.BeginObject();
      w.Member("name", t.name);
      w.MemberOmitEmpty("description", t.description);
      w.Key("input_schema");
      w.Raw(t.parameters.empty() ? R"({"type":"object","properties":{}})" : t.parameters);
      w.EndObject();
    }
    w.EndArray();
  }
  if (b.top_p) w.Member("top_p", *b.top_p);
  w.EndObject();
  if (base::Error err = w.error()) return err;
  return std::move(w).str();
}

}  // namespace internal

base::Result<std::unique_ptr<Provider>> New(Config config) {
  base::Result<common::Connection> connection = common::Connect(
      "anthropic", std::move(config.api_key), std::move(config.base_url), kDefaultBaseURL,
      std::move(config.http_client));
  if (!connection.ok()) return connection.error();
  return std::unique_ptr<Provider>(new Provider(std::move(*connection)));
}

base::Result<common::Outgoing> Provider::Prepare(const base::Context& /*ctx*/, const chat::Request& req,
                                                 bool stream) const {
  base::Result<Built> built = internal::BuildBody(req, stream);
  if (!built.ok()) return built.error();
  base::Result<base::HttpRequest> http = common::NewPost(
      base_url() + "/v1/messages", internal::Encode(built->body),
      {{"x-api-key", api_key()}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}},
      {.marshal = "anthropic: marshal request", .build = "anthropic: build request"});
  if (!http.ok()) return http.error();
  return common::Outgoing{
      .request = std::move(*http), .failures = Failures(api_key()), .warnings = std::move(built->warnings)};
}

base::Result<chat::Response> Provider::ReadAnswer(base::HttpBodyStream& body, const chat::Request& /*req*/,
                                                  std::vector<chat::Warning> warnings) const {
  wireResponse wr;
  if (base::Error err = common::DecodeReply(body, "anthropic", "decode response", wr)) return err;

  chat::Response out{.id = wr.id, .model = wr.model, .role = chat::RoleAssistant};
  chat::Parts parts;
  for (WireContent& block : wr.content) {
    if (block.type == "text") {
      out.content += block.text;
      parts.push_back(chat::TextPart{.text = std::move(block.text)});
    } else if (block.type == "thinking") {
      chat::ReasoningPart rp{.text = std::move(block.thinking)};
      if (!block.signature.empty()) {
        rp.provider_metadata[kSignatureKey] = chat::ProviderOption(nlohmann::json(block.signature));
      }
      parts.push_back(std::move(rp));
    } else if (block.type == "tool_use") {
      out.tool_calls.push_back({.id = std::move(block.id),
                                .name = std::move(block.name),
                                .arguments = block.input.empty() ? "{}" : std::move(block.input)});
    }
  }
  if (!parts.empty()) out.parts = std::move(parts);
  out.finish_reason = mapStopReason(wr.stop_reason);
  if (!out.tool_calls.empty() && (out.finish_reason.empty() || out.finish_reason == "stop")) {
    out.finish_reason = "tool_calls";
  }
  out.usage = usageFromWire(wr.usage.input_tokens, wr.usage.output_tokens,
                            wr.usage.cache_creation_input_tokens, wr.usage.cache_read_input_tokens);
  out.warnings = std::move(warnings);
  return out;
}

std::unique_ptr<chat::Stream> Provider::OpenStream(std::unique_ptr<base::HttpBodyStream> body,
                                                   const chat::Request& /*req*/,
                                                   std::vector<chat::Warning> warnings) const {
  return std::make_unique<stream>(std::move(body), std::move(warnings), api_key());
}

}  // namespace vantry::provider::anthropic
