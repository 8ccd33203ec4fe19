#include "vantry/provider/gemini/gemini.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/event_chat_stream.h"
#include "vantry/provider/common/options.h"
#include "vantry/provider/common/redact.h"
#include "vantry/provider/common/send.h"
#include "vantry/provider/gemini/gemini_internal.h"

namespace vantry::provider::gemini {
namespace {

constexpr char kDefaultBaseURL[] = "https://generativelanguage.googleapis.com";

struct wireInlineData {
  std::string mime_type;
  std::string data;  // the bytes
};

struct wireFileData {
  std::string mime_type;
  std::string file_uri;
};

struct wireFunctionCall {
  std::string name;
  std::string args;  // raw JSON
};

struct wireFunctionResponse {
  std::string name;
  std::string response;  // raw JSON; unused when `output` is set
  // Tool output that is not a JSON object, sent as the object {"output": text}
  // written straight out (no JSON text to build, validate and compact again).
  std::optional<std::string> output;
};

struct wirePart {
  std::string text;
  std::optional<wireInlineData> inline_data;
  std::optional<wireFileData> file_data;
  std::optional<wireFunctionCall> function_call;
  std::optional<wireFunctionResponse> function_response;
  std::string thought_signature;
};

struct wireContent {
  std::string role;
  std::vector<wirePart> parts;
};

void ToJSON(base::json::Writer& w, const wirePart& p) {
  w.BeginObject();
  w.MemberOmitEmpty("text", p.text);
  if (p.inline_data) {
    w.Key("inlineData");
    w.BeginObject();
    w.Member("mimeType", p.inline_data->mime_type);
    w.Key("data");
    w.Base64(p.inline_data->data);
    w.EndObject();
  }
  if (p.file_data) {
    w.Key("fileData");
    w.BeginObject();
    w.MemberOmitEmpty("mimeType", p.file_data->mime_type);
    w.Member("fileUri", p.file_data->file_uri);
    w.EndObject();
  }
  if (p.function_call) {
    w.Key("functionCall");
    w.BeginObject();
    w.Member("name", p.function_call->name);
    if (!p.function_call->args.empty()) {
      w.Key("args");
      w.Raw(p.function_call->args);
    }
    w.EndObject();
  }
  if (p.function_response) {
    w.Key("functionResponse");
    w.BeginObject();
    w.Member("name", p.function_response->name);
    w.Key("response");
    if (p.function_response->output) {
      w.BeginObject();
      w.Member("output", *p.function_response->output);
      w.EndObject();
    } else {
      w.Raw(p.function_response->response);
    }
    w.EndObject();
  }
  w.MemberOmitEmpty("thoughtSignature", p.thought_signature);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const wireContent& c) {
  w.BeginObject();
  w.MemberOmitEmpty("role", c.role);
  w.Member("parts", c.parts);
  w.EndObject();
}

// Reply records: only what the adapter reads. Inline data that is not base64
// is dropped, not a decoding failure.
base::Error FromJSON(const base::json::Value& v, wireInlineData& d) {
  const std::function<base::Error(const base::json::Value&)> data = [&](const base::json::Value& dv) {
    base::json::Bytes bytes;
    if (dv.is_string() && !base::json::Decode(dv, bytes)) d.data.assign(bytes.begin(), bytes.end());
    return base::Error();
  };
  return base::json::DecodeObject(v, "gemini.wireInlineData",
                                  {{"mimeType", d.mime_type}, {"data", data}});
}

base::Error FromJSON(const base::json::Value& v, wireFunctionCall& c) {
  base::json::RawMessage args;
  base::Error err =
      base::json::DecodeObject(v, "gemini.wireFunctionCall", {{"name", c.name}, {"args", args}});
  c.args = std::move(args.text);
  return err;
}

base::Error FromJSON(const base::json::Value& v, wirePart& p) {
  return base::json::DecodeObject(v, "gemini.wirePart",
                                  {{"text", p.text},
                                   {"inlineData", p.inline_data},
                                   {"functionCall", p.function_call},
                                   {"thoughtSignature", p.thought_signature}});
}

base::Error FromJSON(const base::json::Value& v, wireContent& c) {
  return base::json::DecodeObject(v, "gemini.wireContent", {{"role", c.role}, {"parts", c.parts}});
}

struct wireCandidate {
  wireContent content;
  std::string finish_reason;
};

base::Error FromJSON(const base::json::Value& v, wireCandidate& c) {
  return base::json::DecodeObject(v, "gemini.wireCandidate",
                                  {{"content", c.content}, {"finishReason", c.finish_reason}});
}

struct wireUsage {
  std::int64_t prompt = 0, candidates = 0, total = 0;
};

base::Error FromJSON(const base::json::Value& v, wireUsage& u) {
  return base::json::DecodeObject(v, "gemini.wireUsage",
                                  {{"promptTokenCount", u.prompt},
                                   {"candidatesTokenCount", u.candidates},
                                   {"totalTokenCount", u.total}});
}

struct wireError {
  std::int64_t code = 0;
  std::string message, status;
};

base::Error FromJSON(const base::json::Value& v, wireError& e) {
  return base::json::DecodeObject(
      v, "gemini.wireError", {{"code", e.code}, {"message", e.message}, {"status", e.status}});
}

struct wireResponse {
  std::vector<wireCandidate> candidates;
  std::optional<wireUsage> usage;
  std::optional<wireError> error;  // an event of a stream that failed
};

base::Error FromJSON(const base::json::Value& v, wireResponse& r) {
  return base::json::DecodeObject(
      v, "gemini.wireResponse",
      {{"candidates", r.candidates}, {"usageMetadata", r.usage}, {"error", r.error}});
}

chat::Usage ToUsage(const wireUsage& u) {
  return {.prompt_tokens = u.prompt, .completion_tokens = u.candidates, .total_tokens = u.total};
}

using common::ToLowerASCII;

std::string mapFinishReason(std::string_view reason) {
  if (reason == "STOP") return "stop";
  if (reason == "MAX_TOKENS") return "length";
  return ToLowerASCII(reason);
}

constexpr common::CapabilitySentinels kChatSentinels{&chat::ErrInvalidRequest, &chat::ErrProviderUnavailable,
                                                     &chat::ErrRateLimited, &chat::ErrAuthFailed};

using internal::Scrubbed;

void AppendText(std::string& out, std::string_view piece, char sep) {
  if (!out.empty()) out += sep;
  out += piece;
}

// Converts one message's parts (partsFromMessage).
void partsFromMessage(const chat::Message& m, std::vector<wirePart>& out, std::string& text_only,
                      std::vector<chat::Warning>& warnings) {
  std::optional<chat::Parts> parts = m.GetParts();
  if (!parts) return;
  for (const chat::Part& part : *parts) {
    if (const auto* t = std::get_if<chat::TextPart>(&part)) {
      if (t->text.empty()) continue;
      out.push_back({.text = t->text});
      text_only += t->text;
    } else if (const auto* img = std::get_if<chat::ImagePart>(&part)) {
      if (!img->data.empty()) {
        out.push_back({.inline_data = wireInlineData{
                           img->media_type.empty() ? "image/png" : img->media_type,
                           std::string(img->data.begin(), img->data.end())}});
      } else if (!img->url.empty()) {
        out.push_back({.file_data = wireFileData{img->media_type, img->url}});
      }
    } else if (const auto* f = std::get_if<chat::FilePart>(&part)) {
      if (!f->data.empty()) {
        out.push_back(
            {.inline_data = wireInlineData{f->media_type, std::string(f->data.begin(), f->data.end())}});
      } else if (!f->url.empty()) {
        out.push_back({.file_data = wireFileData{f->media_type, f->url}});
      }
    } else if (std::holds_alternative<chat::ReasoningPart>(part)) {
      if (m.role != chat::RoleAssistant) {
        warnings.push_back({.message = "gemini: ReasoningPart not supported on non-assistant role",
                            .type = "unsupported-content"});
      }
    }
  }
}

// What a tool's output becomes as a function response: Gemini takes only an
// object there, so anything but a JSON object is wrapped as {"output": text}.
wireFunctionResponse ToolResponse(std::string name, const std::string& content) {
  if (base::TrimSpace(content).empty()) return {.name = std::move(name), .response = "{}"};
  if (base::Result<base::json::Document> doc = base::json::Parse(content);
      doc.ok() && doc->root().is_object()) {
    return {.name = std::move(name), .response = content};
  }
  return {.name = std::move(name), .output = content};
}

// The position of a call id among the calls of the last assistant turn; calls
// it does not name go after them, in arrival order.
std::size_t CallPosition(const std::vector<chat::ToolCall>* calls, const std::string& id) {
  if (calls != nullptr) {
    for (std::size_t i = 0; i < calls->size(); ++i) {
      if ((*calls)[i].id == id) return i;
    }
  }
  return std::numeric_limits<std::size_t>::max();
}

}  // namespace

namespace internal {

base::Error Scrubbed(const base::Error& err) {
  return base::Error::Wrapping(ScrubKey(err.message()), {err});
}

common::SendFailures Failures(std::string_view api_key, const common::CapabilitySentinels& sentinels) {
  return {.transport =
              [&sentinels](base::Error err) {
                return Scrubbed(base::Errorf(
                    "gemini: do request: {}",
                    base::W{base::Join({Scrubbed(err), base::Error(*sentinels.provider_unavailable)})}));
              },
          .status =
              [&sentinels](int status, const common::FailedBody& body) {
                const base::Sentinel* sentinel = sentinels.provider_unavailable;
                if (status == 401 || status == 403 ||
                    (status == 400 && common::ToLowerASCII(body.cleaned).find("api key") != std::string::npos)) {
                  sentinel = sentinels.auth_failed;
                } else if (status == 429) {
                  sentinel = sentinels.rate_limited;
                }
                return common::StatusSentinelError("gemini", status, ScrubKey(body.shown), *sentinel);
              },
          .api_key = api_key};
}

void ToJSON(base::json::Writer& w, const geminiMetadata& m) {
  w.BeginObject();
  w.MemberOmitEmpty("thought_signatures", m.thought_signatures);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, geminiMetadata& m) {
  return base::json::DecodeObject(v, "gemini.geminiMetadata",
                                  {{"thought_signatures", m.thought_signatures}});
}

std::string BuildURL(std::string_view base_url, std::string_view model, std::string_view action) {
  std::string url(base_url);
  url += "/v1beta/models/";
  url += base::URLPathEscape(model);
  url += ':';
  url += action;
  if (action == "streamGenerateContent") url += "?alt=sse";
  return url;
}

bool FitsGeminiSchema(const base::json::Value& schema) {
  if (!schema.is_object()) return false;
  auto texts = [](const base::json::Value& v) {
    return v.is_array() && std::ranges::all_of(v.items(), [](const base::json::Value& e) { return e.is_string(); });
  };
  for (const base::json::Value::Member& m : schema.members()) {
    const std::string& k = m.key;
    const base::json::Value& v = m.value;
    bool fits = false;
    if (k == "type" || k == "format" || k == "title" || k == "description" || k == "pattern") {
      fits = v.is_string();
    } else if (k == "nullable") {
      fits = v.is_bool();
    } else if (k == "enum" || k == "required" || k == "propertyOrdering") {
      fits = texts(v);
    } else if (k == "minItems" || k == "maxItems" || k == "minLength" || k == "maxLength" || k == "minProperties" ||
               k == "maxProperties") {
      fits = v.is_number() || v.is_string();  // int64, which JSON may carry as a text
    } else if (k == "minimum" || k == "maximum") {
      fits = v.is_number();
    } else if (k == "default" || k == "example") {
      fits = true;
    } else if (k == "items") {
      fits = FitsGeminiSchema(v);
    } else if (k == "anyOf") {
      fits = v.is_array() && std::ranges::all_of(v.items(), FitsGeminiSchema);
    } else if (k == "properties") {
      fits = v.is_object() && std::ranges::all_of(v.members(), [](const base::json::Value::Member& p) {
               return FitsGeminiSchema(p.value);
             });
    }
    if (!fits) return false;
  }
  return true;
}

std::string ScrubKey(std::string_view text) {
  constexpr std::string_view kKey = "key=";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(kKey, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out += "key=REDACTED";
    std::size_t end = at + kKey.size();
    while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != ' ' &&
           text[end] != '"' && text[end] != '&') {
      ++end;
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// The member of a function declaration that carries the tool's schema. A text
// that is not JSON stays under "parameters", where the writer reports it.
std::string_view ParametersField(const chat::Tool& tool) {
  base::Result<base::json::Document> schema = base::json::Parse(tool.parameters);
  if (!schema.ok() || FitsGeminiSchema(schema->root())) return "parameters";
  return "parametersJsonSchema";
}

}  // namespace

base::Result<Body> BuildBody(const chat::Request& req) {
  Body body;
  std::vector<wireContent> contents;
  std::vector<std::string> system_texts;
  // The assistant turn whose calls the following tool messages answer, and
  // where the current run of tool messages collects its responses.
  const std::vector<chat::ToolCall>* last_calls = nullptr;
  std::vector<std::pair<std::size_t, wirePart>> responses;
  auto flush_responses = [&] {
    if (responses.empty()) return;
    std::stable_sort(responses.begin(), responses.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    wireContent turn{.role = "user"};
    for (auto& r : responses) turn.parts.push_back(std::move(r.second));
    contents.push_back(std::move(turn));
    responses.clear();
  };
  for (const chat::Message& m : req.messages) {
    if (m.role == chat::RoleTool) {
      responses.emplace_back(
          CallPosition(last_calls, m.tool_call_id),
          wirePart{.function_response =
                       ToolResponse(m.name.empty() ? m.tool_call_id : m.name, m.content)});
      continue;
    }
    flush_responses();
    std::vector<wirePart> parts;
    std::string text_only;
    bool known = m.role == chat::RoleUser || m.role == chat::RoleSystem || m.role == chat::RoleAssistant;
    if (known) partsFromMessage(m, parts, text_only, body.warnings);
    if (m.role == chat::RoleUser) {
      if (parts.empty()) parts.emplace_back();
      contents.push_back({.role = "user", .parts = std::move(parts)});
    } else if (m.role == chat::RoleSystem) {
      std::string text = text_only.empty() ? m.content : text_only;
      if (!text.empty()) system_texts.push_back(std::move(text));
    } else if (m.role == chat::RoleAssistant) {
      base::Result<internal::geminiMetadata> meta =
          chat::ProviderOptionsFor<internal::geminiMetadata>(m.provider_options, "gemini");
      for (const chat::ToolCall& call : m.tool_calls) {
        std::string args = call.arguments;
        if (base::TrimSpace(args).empty()) {
          args = "{}";
        } else if (!base::json::Parse(args).ok()) {
          return base::Errorf("gemini: assistant tool call {} has invalid JSON arguments: {}",
                              base::Quote(call.name), base::W{chat::ErrInvalidRequest});
        }
        wirePart part{.function_call = wireFunctionCall{call.name, std::move(args)}};
        if (meta.ok()) {
          if (auto it = meta->thought_signatures.find(call.id); it != meta->thought_signatures.end()) {
            part.thought_signature = it->second;
          }
        }
        parts.push_back(std::move(part));
      }
      if (parts.empty()) parts.emplace_back();
      contents.push_back({.role = "model", .parts = std::move(parts)});
      last_calls = &m.tool_calls;
    } else {
      contents.push_back({.role = "user", .parts = {wirePart{.text = m.content}}});
    }
  }
  flush_responses();

  std::optional<std::string> mode;
  std::string allowed;
  if (req.tool_choice) {
    const chat::ToolChoice& tc = *req.tool_choice;
    if (tc.type == chat::ToolChoiceAuto) {
      mode = "AUTO";
    } else if (tc.type == chat::ToolChoiceNone) {
      mode = "NONE";
    } else if (tc.type == chat::ToolChoiceRequired) {
      mode = "ANY";
    } else if (tc.type == chat::ToolChoiceTool) {
      if (tc.name.empty()) {
        return base::Errorf("gemini: ToolChoiceTool requires Name: {}",
                            base::W{chat::ErrInvalidRequest});
      }
      mode = "ANY";
      allowed = tc.name;
    } else {
      return base::Errorf("gemini: unknown ToolChoice type {}: {}", base::Quote(tc.type),
                          base::W{chat::ErrInvalidRequest});
    }
  }

  // Members in ascending key order, nested configuration objects too.
  base::json::Writer w;
  w.BeginObject();
  w.Member("contents", contents);
  bool generation = req.temperature != 0 || req.max_tokens != 0 || req.top_p != 0 || !req.stop.empty();
  if (generation) {
    w.Key("generationConfig");
    w.BeginObject();
    if (req.max_tokens != 0) w.Member("maxOutputTokens", req.max_tokens);
    w.MemberOmitEmpty("stopSequences", req.stop);
    if (req.temperature != 0) w.Member("temperature", req.temperature);
    if (req.top_p != 0) w.Member("topP", req.top_p);
    w.EndObject();
  }
  if (!system_texts.empty()) {
    std::string joined;
    for (const std::string& t : system_texts) AppendText(joined, t, '\n');
    w.Member("systemInstruction", wireContent{.parts = {wirePart{.text = joined}}});
  }
  if (mode) {
    w.Key("toolConfig");
    w.BeginObject();
    w.Key("functionCallingConfig");
    w.BeginObject();
    if (!allowed.empty()) w.Member("allowedFunctionNames", std::vector<std::string>{allowed});
    w.Member("mode", *mode);
    w.EndObject();
    w.EndObject();
  }
  if (!req.tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    w.BeginObject();
    w.Key("functionDeclarations");
    w.BeginArray();
    for (const chat::Tool& t : req.tools) {
      w.BeginObject();
      w.MemberOmitEmpty("description", t.description);
      w.Member("name", t.name);
      if (!t.parameters.empty()) {
        w.Key(ParametersField(t));
        w.Raw(t.parameters);
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    w.EndArray();
  }
  w.EndObject();
  if (base::Error err = w.error()) return err;
  body.json = std::move(w).str();
  return body;
}

}  // namespace internal

namespace {

chat::ProviderOptions MetadataOf(const internal::geminiMetadata& meta) {
  if (meta.thought_signatures.empty()) return {};
  return {{"gemini", chat::ProviderOption::Of(meta)}};
}

class stream final : public common::EventChatStream {
 public:
  stream(std::unique_ptr<base::HttpBodyStream> resp, std::vector<chat::Warning> warnings, std::string api_key)
      : EventChatStream(
            common::EventReader(std::move(resp), "gemini: read stream", common::Framing::kEventsJoinedAfterText),
            std::move(warnings)),
        apiKey_(std::move(api_key)) {}

 private:
  // The end of the body: a final chunk, unless one was handed out already.
  base::Result<chat::Chunk> OnEnd() override {
    if (doneEmitted_) return chat::ErrEOF;
    doneEmitted_ = true;
    return chat::Chunk{.role = chat::RoleAssistant, .usage = pendingUsage_, .done = true};
  }

  Step OnEvent(std::string data) override {
    wireResponse ev;
    if (base::Error err = common::DecodeEvent(std::move(data), ev)) {
      // An event of too many values fails this call; any other that does
      // not decode is skipped.
      if (base::Is(err, base::json::ErrTooManyValues)) {
        return base::Errorf("gemini: decode stream event: {}", base::W{err});
      }
      return Nothing();
    }
    if (ev.error) {
      // The vendor broke off the answer: a failure, never a clean end.
      End();
      std::string detail = ev.error->status;
      if (!ev.error->message.empty()) detail += (detail.empty() ? "" : ": ") + ev.error->message;
      return base::Errorf("gemini: stream error: {}: {}",
                          internal::ScrubKey(common::RedactCleaned(chat::SanitizeErrorBody(detail), apiKey_)),
                          base::W{base::Error(chat::ErrProviderUnavailable)});
    }
    chat::Chunk chunk{.role = chat::RoleAssistant};
    bool new_signature = false;
    std::string finish;
    if (!ev.candidates.empty()) {
      wireCandidate& cand = ev.candidates[0];
      for (wirePart& p : cand.content.parts) {
        if (p.function_call) {
          std::string id = "call_" + std::to_string(toolCallIndex_);
          if (!p.thought_signature.empty()) {
            meta_.thought_signatures[id] = p.thought_signature;
            new_signature = true;
          }
          chunk.tool_call_deltas.push_back(
              {.index = toolCallIndex_++,
               .id = std::move(id),
               .name = std::move(p.function_call->name),
               .args_delta = p.function_call->args.empty() ? "{}" : std::move(p.function_call->args)});
          sawToolCall_ = true;
        } else {
          chunk.delta += p.text;
        }
      }
      finish = cand.finish_reason;
    }
    if (ev.usage) pendingUsage_ = ToUsage(*ev.usage);
    // Each chunk that brings a signature carries all gathered so far, so the
    // last metadata a reader keeps holds every one.
    if (new_signature) chunk.provider_metadata = MetadataOf(meta_);
    if (!finish.empty()) {
      // Not the end: the vendor may send more after a finish reason.
      doneEmitted_ = true;
      chunk.done = true;
      chunk.finish_reason = mapFinishReason(finish);
      if (sawToolCall_ && (chunk.finish_reason.empty() || chunk.finish_reason == "stop")) {
        chunk.finish_reason = "tool_calls";
      }
      chunk.usage = pendingUsage_;
    } else if (chunk.delta.empty() && chunk.tool_call_deltas.empty()) {
      return Nothing();
    }
    return Hand(std::move(chunk));
  }

 private:
  std::optional<chat::Usage> pendingUsage_;
  std::string apiKey_;
  bool doneEmitted_ = false;
  std::int64_t toolCallIndex_ = 0;
  bool sawToolCall_ = false;
  internal::geminiMetadata meta_;
};

}  // namespace

base::Result<std::unique_ptr<Provider>> New(Config config) {
  base::Result<common::Connection> connection =
      common::Connect("gemini", std::move(config.api_key), std::move(config.base_url), kDefaultBaseURL,
                      std::move(config.http_client), chat::ErrAuthFailed);
  if (!connection.ok()) return connection.error();
  return std::unique_ptr<Provider>(new Provider(std::move(*connection)));
}

base::Result<common::Outgoing> Provider::Prepare(const base::Context& /*ctx*/, const chat::Request& req,
                                                 bool stream) const {
  if (base::TrimSpace(req.model).empty()) {
    return base::Errorf("gemini: model is required: {}", base::W{chat::ErrInvalidRequest});
  }
  if (req.messages.empty()) {
    return base::Errorf("gemini: at least one message is required: {}",
                        base::W{chat::ErrInvalidRequest});
  }
  base::Result<internal::Body> body = internal::BuildBody(req);
  if (!body.ok()) return base::Errorf("gemini: marshal request: {}", base::W{body.error()});
  base::Result<base::HttpRequest> http = common::NewPost(
      internal::BuildURL(base_url(), req.model, stream ? "streamGenerateContent" : "generateContent"),
      std::move(body->json),
      {{"x-goog-api-key", api_key()},
       {"Content-Type", "application/json"},
       {"Accept", stream ? "text/event-stream" : "application/json"}},
      {.marshal = "gemini: marshal request", .build = "gemini: build request"});
  if (!http.ok()) return Scrubbed(http.error());
  return common::Outgoing{.request = std::move(*http),
                          .failures = internal::Failures(api_key(), kChatSentinels),
                          .warnings = std::move(body->warnings)};
}

base::Result<chat::Response> Provider::ReadAnswer(base::HttpBodyStream& body, const chat::Request& req,
                                                  std::vector<chat::Warning> warnings) const {
  wireResponse wr;
  if (base::Error err = common::DecodeReply(body, "gemini", "decode response", wr)) return err;

  chat::Response out{.model = req.model, .role = chat::RoleAssistant};
  if (!wr.candidates.empty()) {
    wireCandidate& cand = wr.candidates[0];
    chat::Parts parts;
    internal::geminiMetadata meta;
    for (wirePart& p : cand.content.parts) {
      if (p.function_call) {
        std::string id = "call_" + std::to_string(out.tool_calls.size());
        if (!p.thought_signature.empty()) meta.thought_signatures[id] = p.thought_signature;
        out.tool_calls.push_back(
            {.id = std::move(id),
             .name = std::move(p.function_call->name),
             .arguments = p.function_call->args.empty() ? "{}" : std::move(p.function_call->args)});
        continue;
      }
      if (!p.text.empty()) {
        out.content += p.text;
        parts.push_back(chat::TextPart{.text = std::move(p.text)});
      }
      if (p.inline_data && !p.inline_data->data.empty()) {
        const std::string& data = p.inline_data->data;
        parts.push_back(chat::ImagePart{.data = std::vector<std::uint8_t>(data.begin(), data.end()),
                                        .media_type = p.inline_data->mime_type});
      }
    }
    if (!parts.empty()) out.parts = std::move(parts);
    out.provider_metadata = MetadataOf(meta);
    out.finish_reason = mapFinishReason(cand.finish_reason);
    if (!out.tool_calls.empty() && (out.finish_reason.empty() || out.finish_reason == "stop")) {
      out.finish_reason = "tool_calls";
    }
  }
  if (wr.usage) out.usage = ToUsage(*wr.usage);
  out.warnings = std::move(warnings);
  return out;
}

std::unique_ptr<chat::Stream> Provider::OpenStream(std::unique_ptr<base::HttpBodyStream> body,
                                                   const chat::Request& /*req*/,
                                                   std::vector<chat::Warning> warnings) const {
  return std::make_unique<stream>(std::move(body), std::move(warnings), api_key());
}

}  // namespace vantry::provider::gemini
