#include "vantry/provider/ollama/ollama.h"

#include <string_view>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/numeric.h"
#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/event_chat_stream.h"
#include "vantry/provider/common/events.h"
#include "vantry/provider/common/options.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/send.h"
#include "vantry/provider/ollama/ollama_internal.h"

namespace vantry::provider::ollama {
namespace {

constexpr char kDefaultBaseURL[] = "http://localhost:11434";
// The longest stream line: Go's bufio.Scanner with a 1 MiB buffer keeps room
// for the line's newline. The buffer starts at 64 KiB and grows on demand.
constexpr std::size_t kMaxLine = (std::size_t{1} << 20) - 1;

struct ollamaProviderOptions {
  std::string reasoning_effort{};
};

[[maybe_unused]] void ToJSON(base::json::Writer& w, const ollamaProviderOptions& o) {
  w.BeginObject();
  w.MemberOmitEmpty("reasoning_effort", o.reasoning_effort);
  w.EndObject();
}

[[maybe_unused]] base::Error FromJSON(const base::json::Value& v, ollamaProviderOptions& o) {
  return base::json::DecodeObject(v, "ollama.ollamaProviderOptions",
                                  {{"reasoning_effort", o.reasoning_effort}});
}

struct ollamaToolCall {
  std::string name;
  std::string arguments;  // raw JSON
};

struct ollamaMessage {
  std::string role;
  std::string content;
  std::string thinking;
  std::vector<std::string> images;  // the bytes, written as base64
  std::vector<ollamaToolCall> tool_calls;
};

struct ollamaOptions {
  float temperature = 0;
  float top_p = 0;
  std::int64_t num_predict = 0;
  std::vector<std::string> stop;
};

struct ollamaRequest {
  std::string model;
  std::vector<ollamaMessage> messages;
  bool stream = false;
  std::optional<ollamaOptions> options;
  std::vector<chat::Tool> tools;
  bool think = false;
};

void ToJSON(base::json::Writer& w, const ollamaToolCall& c) {
  w.BeginObject();
  w.Key("function");
  w.BeginObject();
  w.Member("name", c.name);
  if (!c.arguments.empty()) {
    w.Key("arguments");
    w.Raw(c.arguments);
  }
  w.EndObject();
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const ollamaMessage& m) {
  w.BeginObject();
  w.Member("role", m.role);
  w.Member("content", m.content);
  w.MemberOmitEmpty("thinking", m.thinking);
  if (!m.images.empty()) {
    w.Key("images");
    w.BeginArray();
    for (const std::string& img : m.images) w.Base64(img);
    w.EndArray();
  }
  w.MemberOmitEmpty("tool_calls", m.tool_calls);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const ollamaRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("messages", r.messages);
  w.Member("stream", r.stream);
  if (r.options) {
    const ollamaOptions& o = *r.options;
    w.Key("options");
    w.BeginObject();
    if (o.temperature != 0 || o.temperature != o.temperature) w.Member("temperature", o.temperature);
    w.MemberOmitEmpty("top_p", o.top_p);
    w.MemberOmitEmpty("num_predict", o.num_predict);
    w.MemberOmitEmpty("stop", o.stop);
    w.EndObject();
  }
  if (!r.tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    for (const chat::Tool& t : r.tools) {
      w.BeginObject();
      w.Member("type", "function");
      w.Key("function");
      w.BeginObject();
      w.Member("name", t.name);
      w.MemberOmitEmpty("description", t.description);
      // The vendor requires parameters on every tool.
      w.Key("parameters");
      w.Raw(t.parameters.empty() ? common::kEmptyToolParameters : std::string_view(t.parameters));
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  w.MemberOmitEmpty("think", r.think);
  w.EndObject();
}

// Reply records: only what the adapter reads (images in a reply are ignored).
base::Error FromJSON(const base::json::Value& v, ollamaToolCall& c) {
  base::json::RawMessage args;
  const std::function<base::Error(const base::json::Value&)> function =
      [&](const base::json::Value& fv) {
        return base::json::DecodeObject(fv, "ollama.ollamaToolCallFunction",
                                        {{"name", c.name}, {"arguments", args}});
      };
  base::Error err = base::json::DecodeObject(v, "ollama.ollamaToolCall", {{"function", function}});
  c.arguments = std::move(args.text);
  return err;
}

base::Error FromJSON(const base::json::Value& v, ollamaMessage& m) {
  return base::json::DecodeObject(v, "ollama.ollamaMessage",
                                  {{"role", m.role},
                                   {"content", m.content},
                                   {"thinking", m.thinking},
                                   {"tool_calls", m.tool_calls}});
}

struct ollamaResponse {
  std::string model;
  ollamaMessage message;
  bool done = false;
  std::string done_reason;
  std::int64_t prompt_eval_count = 0;
  std::int64_t eval_count = 0;
};

base::Error FromJSON(const base::json::Value& v, ollamaResponse& r) {
  return base::json::DecodeObject(v, "ollama.ollamaResponse",
                                  {{"model", r.model},
                                   {"message", r.message},
                                   {"done", r.done},
                                   {"done_reason", r.done_reason},
                                   {"prompt_eval_count", r.prompt_eval_count},
                                   {"eval_count", r.eval_count}});
}

chat::Usage UsageOf(const ollamaResponse& r) {
  return {.prompt_tokens = r.prompt_eval_count,
          .completion_tokens = r.eval_count,
          .total_tokens = base::SaturatingAdd(r.prompt_eval_count, r.eval_count)};
}

std::string FinishReasonOf(const ollamaResponse& r, bool tool_calls) {
  std::string reason = r.done_reason.empty() ? "stop" : r.done_reason;
  if (tool_calls && reason == "stop") reason = "tool_calls";
  return reason;
}

constexpr common::CapabilitySentinels kChatSentinels{&chat::ErrInvalidRequest, &chat::ErrProviderUnavailable,
                                                     &chat::ErrRateLimited, &chat::ErrAuthFailed};

chat::Warning UnsupportedContent(std::string message) {
  return {.message = std::move(message), .type = "unsupported-content"};
}

ollamaRequest buildRequestBody(bool stream, const chat::Request& req,
                               std::vector<chat::Warning>& warnings) {
  ollamaRequest out{.model = req.model, .stream = stream, .tools = req.tools};
  for (const chat::Message& m : req.messages) {
    ollamaMessage om{.role = m.role};
    bool assistant = m.role == chat::RoleAssistant;
    if (std::optional<chat::Parts> parts = m.GetParts()) {
      for (const chat::Part& part : *parts) {
        if (const auto* t = std::get_if<chat::TextPart>(&part)) {
          om.content += t->text;
        } else if (const auto* img = std::get_if<chat::ImagePart>(&part)) {
          if (!img->data.empty()) {
            om.images.emplace_back(img->data.begin(), img->data.end());
          } else {
            warnings.push_back(UnsupportedContent(
                "ollama: ImagePart with URL is not supported; pass image bytes via Data"));
          }
        } else if (std::holds_alternative<chat::FilePart>(part)) {
          warnings.push_back(UnsupportedContent("ollama: FilePart is not supported on input"));
        } else if (const auto* r = std::get_if<chat::ReasoningPart>(&part)) {
          if (assistant) om.thinking += r->text;
        }
      }
    }
    if (assistant) {
      for (const chat::ToolCall& call : m.tool_calls) {
        om.tool_calls.push_back({call.name, call.arguments.empty() ? "{}" : call.arguments});
      }
    }
    out.messages.push_back(std::move(om));
  }
  base::Result<ollamaProviderOptions> opts =
      chat::ProviderOptionsFor<ollamaProviderOptions>(req.provider_options, "ollama");
  out.think = opts.ok() && !opts->reasoning_effort.empty() && opts->reasoning_effort != "none";
  ollamaOptions o{.temperature = req.temperature,
                  .top_p = req.top_p,
                  .num_predict = req.max_tokens > 0 ? req.max_tokens : 0,
                  .stop = req.stop};
  if (o.temperature != 0 || o.temperature != o.temperature || o.top_p != 0 || o.num_predict != 0 ||
      !o.stop.empty()) {
    out.options = std::move(o);
  }
  return out;
}

class stream final : public common::EventChatStream {
 public:
  stream(std::unique_ptr<base::HttpBodyStream> resp, std::vector<chat::Warning> warnings)
      : EventChatStream(common::EventReader(std::move(resp), "ollama: stream read", common::Framing::kLines, kMaxLine),
                        std::move(warnings)) {}

 private:
  // A body that ends before the line marked done ends without a final chunk.
  base::Result<chat::Chunk> OnEnd() override { return chat::ErrEOF; }

  Step OnEvent(std::string line) override {
    if (base::TrimSpace(line).empty()) return Nothing();
    base::Result<base::json::Document> doc = common::ParseEvent(std::move(line));
    ollamaResponse r;
    base::Error err = doc.ok() ? base::json::Decode(doc->root(), r) : doc.error();
    if (err) return base::Errorf("ollama: decode stream chunk: {}", base::W{err});
    // A failure after the reply began comes as a line of its own, {"error":
    // "..."}, the status already sent: it ends the stream as a failure, never
    // as a clean (cut) end.
    if (const base::json::Value* error = doc->root().Find("error");
        error != nullptr && !error->is_null() && !(error->is_string() && error->str().empty())) {
      End();
      return base::Errorf("ollama: stream error: {}: {}", common::EventErrorMessage(*error, ""),
                          base::W{base::Error(chat::ErrProviderUnavailable)});
    }
    chat::Chunk chunk{.delta = std::move(r.message.content),
                      .reasoning_delta = std::move(r.message.thinking),
                      .role = chat::RoleAssistant};
    for (ollamaToolCall& call : r.message.tool_calls) {
      sawToolCalls_ = true;
      chunk.tool_call_deltas.push_back(
          {.index = toolCalls_,
           .id = "call_" + std::to_string(toolCalls_),
           .name = std::move(call.name),
           .args_delta = call.arguments.empty() ? "{}" : std::move(call.arguments)});
      ++toolCalls_;
    }
    if (r.done) {
      End();
      chunk.done = true;
      chunk.finish_reason = FinishReasonOf(r, sawToolCalls_);
      chunk.usage = UsageOf(r);
    }
    return Hand(std::move(chunk));
  }

  bool sawToolCalls_ = false;
  std::int64_t toolCalls_ = 0;
};

}  // namespace

common::SendFailures Failures(const common::CapabilitySentinels& sentinels) {
  return {.transport = common::WrapAs("ollama: http call"),
          .status =
              [&sentinels](int status, const common::FailedBody& body) {
                const base::Sentinel* sentinel = sentinels.provider_unavailable;
                if (status == 401 || status == 403) {
                  sentinel = sentinels.auth_failed;
                } else if (status == 429) {
                  sentinel = sentinels.rate_limited;
                }
                return base::Errorf("ollama: http {}: {}: {}", status, body.shown, base::W{base::Error(*sentinel)});
              },
          .error_limit = kErrorBodyLimit};
}

std::unique_ptr<Provider> New(Config config) {
  return std::unique_ptr<Provider>(new Provider({.base_url = common::BaseURL(std::move(config.base_url), kDefaultBaseURL),
                                                 .client = common::ClientOrDefault(std::move(config.http_client))}));
}

base::Result<common::Outgoing> Provider::Prepare(const base::Context& /*ctx*/, const chat::Request& req,
                                                 bool stream) const {
  if (req.model.empty()) {
    return base::Errorf("ollama: model is required: {}", base::W{chat::ErrInvalidRequest});
  }
  std::vector<chat::Warning> warnings;
  ollamaRequest body = buildRequestBody(stream, req, warnings);
  base::Result<base::HttpRequest> http = common::NewJSONPost(
      base_url() + "/api/chat", body,
      {{"Content-Type", "application/json"}, {"Accept", "application/x-ndjson, application/json"}},
      {.marshal = "ollama: marshal request", .build = "ollama: build request"});
  if (!http.ok()) return http.error();
  return common::Outgoing{
      .request = std::move(*http), .failures = Failures(kChatSentinels), .warnings = std::move(warnings)};
}

base::Result<chat::Response> Provider::ReadAnswer(base::HttpBodyStream& reply, const chat::Request& /*req*/,
                                                  std::vector<chat::Warning> warnings) const {
  ollamaResponse r;
  if (base::Error err = common::DecodeReply(reply, "ollama", "decode response", r)) return err;

  chat::Response out{.model = r.model, .role = chat::RoleAssistant, .content = r.message.content};
  chat::Parts parts;
  if (!r.message.thinking.empty()) parts.push_back(chat::ReasoningPart{.text = r.message.thinking});
  if (!r.message.content.empty()) parts.push_back(chat::TextPart{.text = r.message.content});
  if (!parts.empty()) out.parts = std::move(parts);
  for (ollamaToolCall& call : r.message.tool_calls) {
    out.tool_calls.push_back({.id = "call_" + std::to_string(out.tool_calls.size()),
                              .name = std::move(call.name),
                              .arguments = call.arguments.empty() ? "{}" : std::move(call.arguments)});
  }
  out.finish_reason = FinishReasonOf(r, !out.tool_calls.empty());
  out.usage = UsageOf(r);
  out.warnings = std::move(warnings);
  return out;
}

std::unique_ptr<chat::Stream> Provider::OpenStream(std::unique_ptr<base::HttpBodyStream> body,
                                                   const chat::Request& /*req*/,
                                                   std::vector<chat::Warning> warnings) const {
  return std::make_unique<stream>(std::move(body), std::move(warnings));
}

}  // namespace vantry::provider::ollama
