/*
 * Translates chat, embedding and reranking requests into Cohere's v1 JSON and its replies back
 * into the caller's records. For chat, Prepare runs buildChatBody, sets the stream flag and lets
 * NewCall encode the body through the ToJSON overloads; the reply then goes to ReadAnswer, or to a
 * stream object made by OpenStream. Embed and Rerank check their input, then send through Post,
 * which is NewCall followed by Send, and decode the reply themselves. The records in between are
 * plain carriers, with ToJSON for what is sent and FromJSON for what is read. No call changes the
 * Provider, so whatever a call needs travels in its arguments and locals.
 */
#include "vantry/provider/cohere/cohere.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/numeric.h"
#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/event_chat_stream.h"
#include "vantry/provider/common/options.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/send.h"

namespace vantry::provider::cohere {
namespace {

// Used when Config leaves base_url empty. The operations append "/chat", "/embed" or "/rerank" to
// the root, so it must not end in a slash.
constexpr char kDefaultBaseURL[] = "https://api.cohere.com/v1";

// A call as Cohere names it in history and tool results: its tool's name and
// its parameters object (raw JSON).
struct cohereCall {
  std::string name;
  // Written without quoting or escaping, so for sending it must be one complete JSON value. CallOf
  // and the fallback in buildChatBody see to that by using {} when there is nothing better.
  std::string parameters;
};

struct cohereToolResult {
  cohereCall call;
  // ObjectOr makes sure this is an object before it gets here, because it too is written raw.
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
  // The type is already in Python's words. Description and type stay empty when the schema has no
  // string for them, and are then left out of the body.
  std::string name, description, type;
  bool required = false;
};

struct cohereToolDef {
  std::string name, description;
  std::vector<cohereParameter> parameter_definitions;  // in ascending name order
};

// The whole chat body. A tool output lands either in chat_history, when later turns follow it, or
// in tool_results, when it belongs to the run that ends the conversation; buildChatBody decides
// which.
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
  // The text goes into the body as it is. A broken value here would break the entire request, not
  // just this call.
  w.Raw(c.parameters);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const cohereToolResult& r) {
  w.BeginObject();
  w.Member("call", r.call);
  w.Key("outputs");
  // Cohere takes a list of outputs for each call, while a tool message holds one, so the list has
  // exactly one element: {"call":{"name":"f","parameters":{}},"outputs":[{"output":"[1]"}]}.
  w.BeginArray();
  w.Raw(r.output);
  w.EndArray();
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const cohereChatMessage& m) {
  w.BeginObject();
  w.Member("role", m.role);
  // A turn that asked for tools keeps its message member even when the text is empty. Other turns
  // drop an empty one, which is how a TOOL turn comes out with only its role and tool_results.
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
  // A tool without parameters has no parameter_definitions member at all, rather than an empty
  // object.
  if (!t.parameter_definitions.empty()) {
    w.Key("parameter_definitions");
    w.BeginObject();
    for (const cohereParameter& p : t.parameter_definitions) {
      // Names become object keys here, so a repeated name would give a repeated key;
      // ParameterDefinitions has already reduced each name to one entry.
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

// The message is written even when empty, since a request that carries trailing tool outputs has
// no current message. Settings that are 0 and lists that are empty are left out, which leaves
// their choice to the vendor. The tests compare the body as text, so the order of these lines is
// part of what they check.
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
  // Any other word goes through unchanged, so an unfamiliar type reaches Cohere instead of failing
  // the request.
  return std::string(json_type);
}

// The parameter definitions of a tool: one per member of its schema's
// top-level "properties".
base::Result<std::vector<cohereParameter>> ParameterDefinitions(const std::string& schema) {
  std::vector<cohereParameter> out;
  // A blank schema means a tool without parameters. It has to be caught before Parse, which
  // reports an error for text that holds no value.
  if (base::TrimSpace(schema).empty()) return out;
  base::Result<base::json::Document> doc = base::json::Parse(schema);
  if (!doc.ok()) return doc.error();
  const base::json::Value* props = doc->root().Find("properties");
  // A schema that parses but has no "properties" object also gives an empty list; only text that
  // is not JSON is an error.
  if (props == nullptr || !props->is_object()) return out;
  std::vector<std::string> required;
  if (const base::json::Value* req = doc->root().Find("required"); req != nullptr && req->is_array()) {
    for (const base::json::Value& r : req->items()) {
      // Entries that are not strings are passed over, since they cannot name a property.
      if (r.is_string()) required.push_back(r.str());
    }
  }
  for (const base::json::Value::Member& m : props->members()) {
    cohereParameter p{.name = m.key};
    if (const base::json::Value* d = m.value.Find("description"); d != nullptr && d->is_string()) {
      p.description = d->str();
    }
    // A type given as a list, such as ["string","null"], is not a string, so the parameter goes
    // out without a type.
    if (const base::json::Value* t = m.value.Find("type"); t != nullptr && t->is_string()) {
      p.type = PythonType(t->str());
    }
    p.required = std::find(required.begin(), required.end(), m.key) != required.end();
    // When a schema repeats a property the last one wins: "a" as string and then "a" as integer
    // leaves a single entry with type int. The removal must come before the push, or it would take
    // out the new entry as well.
    std::erase_if(out, [&](const cohereParameter& q) { return q.name == p.name; });
    out.push_back(std::move(p));
  }
  // Sorting makes the body independent of the schema's own order: properties listed as week,
  // status go out as status, week.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// A JSON object text as it stands; anything else as {key: text}.
std::string ObjectOr(const std::string& text, std::string_view key) {
  // Being valid JSON is not enough. The output [1] parses but is an array, so it is wrapped as
  // text and becomes {"output":"[1]"}, while {"count": 3} is returned as it stands.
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

// Arguments that are empty, malformed or not an object are replaced by {}, so the history can
// still be encoded when a model produced bad arguments. A get_time call with empty arguments, for
// instance, is sent with "parameters":{}.
cohereCall CallOf(const chat::ToolCall& call) {
  std::string params = "{}";
  if (base::Result<base::json::Document> doc = base::json::Parse(call.arguments);
      doc.ok() && doc->root().is_object()) {
    params = call.arguments;
  }
  return {call.name, std::move(params)};
}

// Any role outside the three named ones is sent as USER, so a message with the role "other" stays
// in the history as a user turn.
std::string cohereRole(std::string_view role) {
  if (role == chat::RoleAssistant) return "CHATBOT";
  if (role == chat::RoleSystem) return "SYSTEM";
  if (role == chat::RoleTool) return "TOOL";
  return "USER";
}

// Validates the request, picks the message that becomes the current one, and walks the
// conversation once to sort the rest into history and tool results. Tools are converted last. The
// stream flag is left for Prepare, as the body is otherwise the same for both ways of calling.
base::Result<cohereChatRequest> buildChatBody(const chat::Request& req) {
  if (req.model.empty()) {
    return base::Errorf("cohere: model is required: {}", base::W{chat::ErrInvalidRequest});
  }
  if (req.messages.empty()) {
    return base::Errorf("cohere: at least one message is required: {}",
                        base::W{chat::ErrInvalidRequest});
  }
  const std::vector<chat::Message>& msgs = req.messages;
  // Searches from the back for the latest user turn. One is required even when the conversation
  // ends in tool outputs and the user turn will only go into the history.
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
  // With trailing tool outputs the index is set to the size, which matches no message, so the loop
  // below skips none. Otherwise the reverse iterator is turned into a forward index: with six
  // messages and the last user turn at index 3, rend minus last_user is 4, and 4 - 1 = 3.
  std::size_t current = trailing < msgs.size() ? msgs.size()
                                                 : static_cast<std::size_t>(msgs.rend() - last_user - 1);

  cohereChatRequest out{.model = req.model,
                        .max_tokens = req.max_tokens,
                        .temperature = req.temperature,
                        .p = req.top_p};
  // Left empty when tool outputs end the conversation, since current then lies past the last
  // message.
  if (current < msgs.size()) out.message = msgs[current].Text();
  // Points into req.messages, which does not change during the walk. The loop moves it forward, so
  // a tool message is matched against the assistant turn before it and not against a later one.
  // That matters because ids may repeat: ReadAnswer numbers the calls of every reply from call_0.
  const chat::Message* last_assistant = nullptr;
  // The call a tool message answers: by id among the latest assistant turn's
  // calls, else by the tool's own name.
  auto result_of = [&](const chat::Message& m) {
    // Starts from the tool message's own name and no parameters, and keeps these if no call has
    // the matching id.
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
    // The current message is sent separately and must not appear twice. Turns after it, such as an
    // assistant reply, still go into the history.
    if (i == current) continue;
    if (m.role == chat::RoleTool) {
      cohereToolResult r = result_of(m);
      // From index trailing on there are only tool outputs, and these answer the present request.
      // Earlier ones join the TOOL turn at the end of the history if there is one, so two outputs
      // in a row become one turn with two results.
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
      // Assistant turns without calls count too. After such a turn a tool message finds no
      // matching id and falls back to its own name.
      last_assistant = &m;
    }
    out.chat_history.push_back(std::move(h));
  }
  for (const chat::Tool& t : req.tools) {
    base::Result<std::vector<cohereParameter>> params = ParameterDefinitions(t.parameters);
    if (!params.ok()) {
      // An unreadable schema is worded like the marshal failure that Prepare gives to NewCall, so
      // the caller sees one kind of encoding error wherever it arises.
      return base::Errorf("cohere: http do: cohere: marshal request: {}", base::W{params.error()});
    }
    out.tools.push_back({t.name, t.description, std::move(*params)});
  }
  return out;
}

using common::ToLowerASCII;

// A generation the vendor could not complete: an error, its content filter,
// the model's context limit. Never a normal stop.
bool IsErrorFinish(std::string_view reason) {
  return reason == "ERROR" || reason == "ERROR_TOXIC" || reason == "ERROR_LIMIT";
}

// Maps Cohere's finish words to the common ones. Unknown words are only lower-cased, so
// USER_CANCEL becomes user_cancel, and an absent reason stays empty, which ReadAnswer relies on.
std::string finishReason(std::string_view reason) {
  if (reason == "COMPLETE") return "stop";
  // Both mean that the text was cut short, by the requested maximum or by the model's context
  // limit. Code that must tell them apart has to look at the vendor's word, as IsErrorFinish does.
  if (reason == "MAX_TOKENS" || reason == "ERROR_LIMIT") return "length";
  if (reason == "ERROR") return "error";
  if (reason == "ERROR_TOXIC") return "content_filter";
  return ToLowerASCII(reason);
}

// Reply records: only what the adapter reads.
base::Error FromJSON(const base::json::Value& v, cohereCall& c) {
  // The parameters are kept as raw text instead of being decoded into fields, so the caller gets
  // the model's arguments as JSON text whatever their shape.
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

// Optional members keep "not reported" apart from "reported as 0"; UsageOf depends on the
// difference.
struct cohereMeta {
  std::optional<cohereTokens> tokens, billed_units;
};

base::Error FromJSON(const base::json::Value& v, cohereMeta& m) {
  return base::json::DecodeObject(v, "cohere.cohereMeta",
                                  {{"tokens", m.tokens}, {"billed_units", m.billed_units}});
}

// Serves both a plain chat reply and the response member inside the last event of a stream.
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

// One record for all event kinds. Which members mean something depends on event_type, and the
// others stay empty.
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
  // The tokens count is preferred and billed_units is the fallback. Both branches are members of
  // the same type, so the reference binds to one of them without a copy.
  const std::optional<cohereTokens>& t = meta->tokens ? meta->tokens : meta->billed_units;
  if (!t) return std::nullopt;
  // The sum stops at the largest 64-bit value: 9223372036854775807 input and 5 output tokens give
  // a total of 9223372036854775807, where plain addition would overflow.
  return chat::Usage{.prompt_tokens = t->input_tokens,
                     .completion_tokens = t->output_tokens,
                     .total_tokens = base::SaturatingAdd(t->input_tokens, t->output_tokens)};
}

// The embed and rerank replies bill in the chat reply's units.
using cohereBilledUnits = cohereTokens;

// Refers to the caller's request instead of copying its texts. Such a record must not outlive that
// request; Embed builds it as a temporary that lives until Post returns.
struct cohereEmbedRequest {
  const std::vector<std::string>& texts;
  const std::string& model;
  std::string input_type;
};

void ToJSON(base::json::Writer& w, const cohereEmbedRequest& r) {
  w.BeginObject();
  w.Member("texts", r.texts);
  w.Member("model", r.model);
  w.Member("input_type", r.input_type);
  w.EndObject();
}

// Other members of the reply's meta, such as api_version, are not named here and do not disturb
// the decoding.
struct cohereEmbedMeta {
  std::optional<cohereBilledUnits> billed_units;
};

base::Error FromJSON(const base::json::Value& v, cohereEmbedMeta& m) {
  return base::json::DecodeObject(v, "cohere.cohereEmbedMeta", {{"billed_units", m.billed_units}});
}

struct cohereEmbedResponse {
  std::string id;
  std::vector<std::string> texts;
  std::vector<std::vector<float>> embeddings;
  std::optional<cohereEmbedMeta> meta;
};

base::Error FromJSON(const base::json::Value& v, cohereEmbedResponse& r) {
  return base::json::DecodeObject(v, "cohere.cohereEmbedResponse",
                                  {{"id", r.id}, {"texts", r.texts}, {"embeddings", r.embeddings}, {"meta", r.meta}});
}

// Holds references like the embed record, with the same limit on its lifetime.
struct cohereRerankRequest {
  const std::string& query;
  const std::vector<std::string>& documents;
  const std::string& model;
  std::int64_t top_n;
};

void ToJSON(base::json::Writer& w, const cohereRerankRequest& r) {
  w.BeginObject();
  w.Member("query", r.query);
  w.Member("documents", r.documents);
  w.Member("model", r.model);
  // Only 0 counts as unset. A negative value is sent as given, so judging it is left to the
  // vendor.
  w.MemberOmitEmpty("top_n", r.top_n);
  w.EndObject();
}

struct cohereRerankResult {
  // A position in the documents of the request. It is a whole number, so a reply with 1.5 fails to
  // decode.
  std::int64_t index = 0;
  double relevance_score = 0;
};

base::Error FromJSON(const base::json::Value& v, cohereRerankResult& r) {
  return base::json::DecodeObject(v, "cohere.cohereRerankResult",
                                  {{"index", r.index}, {"relevance_score", r.relevance_score}});
}

// Read (so a malformed one fails the call) but not used.
using cohereRerankMeta = cohereEmbedMeta;

struct cohereRerankResponse {
  std::vector<cohereRerankResult> results;
  std::optional<cohereRerankMeta> meta;
};

base::Error FromJSON(const base::json::Value& v, cohereRerankResponse& r) {
  return base::json::DecodeObject(v, "cohere.cohereRerankResponse", {{"results", r.results}, {"meta", r.meta}});
}

// How one operation words the failures of posting its body.
struct PostFailures {
  // Prefixes for three stages: encoding the body, building the request, and sending it. The
  // callers pass string literals, whose text lives as long as the program, so the views stay valid
  // wherever they are kept.
  std::string_view marshal, build, transport;
};

// The POST of `body` as JSON to `url` with the only two headers Cohere is
// sent (no Accept); a failed status is "cohere: status %d: %s: %w" with the
// chat sentinels.
template <typename Body>
base::Result<common::Outgoing> NewCall(std::string url, const std::string& api_key, const Body& body,
                                       const PostFailures& failures) {
  // Encoding and building happen here, before any network use, and each failure carries its own
  // prefix.
  base::Result<base::HttpRequest> http =
      common::NewJSONPost(std::move(url), body,
                          {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}},
                          {.marshal = failures.marshal, .build = failures.build});
  if (!http.ok()) return http.error();
  // The request travels together with the wording of its failures, so whoever sends it can report
  // errors without knowing the operation.
  return common::Outgoing{.request = std::move(*http),
                          .failures = {.transport = common::WrapAs(failures.transport),
                                       .status = [](int status, const common::FailedBody& body) {
                                         return common::StatusError("cohere", status, body);
                                       },
                                       .api_key = api_key}};
}

// NewCall, sent: the open reply of a status from 200 to 299.
template <typename Body>
base::Result<std::unique_ptr<base::HttpBodyStream>> Post(const base::Context& ctx, const base::HttpClient& client,
                                                         std::string url, const std::string& api_key,
                                                         const Body& body, const PostFailures& failures) {
  base::Result<common::Outgoing> call = NewCall(std::move(url), api_key, body, failures);
  // A body or URL that could not be prepared ends the call before Send, so nothing goes out.
  if (!call.ok()) return call.error();
  return common::Send(ctx, client, call->request, call->failures);
}

// Turns the lines of a streamed reply into chunks. The base class reads the lines and calls
// OnEvent for them, or OnEnd when the body ends without a final event. OnEvent answers in one of
// three ways: Nothing to pass over a line, Hand to deliver a chunk, or an error.
class stream final : public common::EventChatStream {
 public:
  explicit stream(std::unique_ptr<base::HttpBodyStream> resp)
      : EventChatStream(common::EventReader(std::move(resp), "cohere: stream read", common::Framing::kLines), {}) {}

 private:
  // Reached when the body stops without a stream-end event. The chunk says only that the stream is
  // done; it has no role, finish reason or usage, because none was received.
  base::Result<chat::Chunk> OnEnd() override { return chat::Chunk{.done = true}; }

  // One line: "event:" lines, comments and anything but a JSON object (after
  // an optional "data:") are skipped.
  Step OnEvent(std::string data) override {
    // A view into data, which lives until the method returns; trimming moves the view and copies
    // nothing.
    std::string_view line = data;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty() || line.starts_with("event:") || line.starts_with(":")) return Nothing();
    if (line.starts_with("data:")) line = base::TrimSpace(line.substr(5));
    // Only the first character is checked, so a line like {oops counts as an object and is
    // reported by the decoder below, while other text is passed over.
    if (!line.starts_with("{")) return Nothing();
    cohereStreamEvent ev;
    if (base::Error err = common::DecodeEvent(std::string(line), ev)) {
      // Concerns this one line. The stream is not ended here, so the next call to Next can go on
      // with the following line.
      return base::Errorf("cohere: decode stream event: {}", base::W{err});
    }
    if (ev.event_type == "text-generation") {
      return Hand(chat::Chunk{.delta = std::move(ev.text), .role = chat::RoleAssistant});
    }
    if (ev.event_type == "tool-calls-generation") {
      chat::Chunk chunk{.role = chat::RoleAssistant};
      for (cohereCall& c : ev.tool_calls) {
        // The index is the number of calls already in the chunk, giving 0, 1 and so on within one
        // event. Cohere's calls have no id, so none is set, and the complete parameters arrive as
        // a single args_delta.
        chunk.tool_call_deltas.push_back({.index = static_cast<std::int64_t>(chunk.tool_call_deltas.size()),
                                          .name = std::move(c.name),
                                          .args_delta = std::move(c.parameters)});
      }
      return Hand(std::move(chunk));
    }
    if (ev.event_type == "stream-end") {
      // Marks the stream as finished before the last chunk is handed over, so Next reports the end
      // after it and OnEnd does not add a second done chunk.
      End();
      // The finish reason is the event's own, while the usage comes from the nested response.
      // Without that response the usage is absent, not zero.
      return Hand(chat::Chunk{.role = chat::RoleAssistant,
                              .finish_reason = finishReason(ev.finish_reason),
                              .usage = ev.response ? UsageOf(ev.response->meta) : std::nullopt,
                              .done = true});
    }
    // Events of other kinds, such as stream-start, yield an empty chunk. They are not passed over
    // like the lines above, so a reader must expect chunks without content.
    return Hand(chat::Chunk{});
  }
};

}  // namespace

base::Result<std::unique_ptr<Provider>> New(Config config) {
  base::Result<common::Connection> connection = common::Connect(
      "cohere", std::move(config.api_key), std::move(config.base_url), kDefaultBaseURL, std::move(config.http_client));
  if (!connection.ok()) return connection.error();
  // The constructor is private and New is a friend, so the object is created with new;
  // std::make_unique could not reach the constructor.
  return std::unique_ptr<Provider>(new Provider(std::move(*connection)));
}

base::Result<common::Outgoing> Provider::Prepare(const base::Context& /*ctx*/, const chat::Request& req,
                                                 bool stream) const {
  base::Result<cohereChatRequest> body = buildChatBody(req);
  if (!body.ok()) return body.error();
  // Must be set before NewCall, which encodes the body at once.
  body->stream = stream;
  // doChat: every failure to send reads "cohere: http do: ...".
  return NewCall(base_url() + "/chat", api_key(), *body,
                 {.marshal = "cohere: http do: cohere: marshal request",
                  .build = "cohere: http do: cohere: build request",
                  .transport = "cohere: http do"});
}

base::Result<chat::Response> Provider::ReadAnswer(base::HttpBodyStream& body, const chat::Request& req,
                                                  std::vector<chat::Warning> /*warnings*/) const {
  cohereChatResponse r;
  if (base::Error err = common::DecodeReply(body, "cohere", "decode response", r)) return err;

  // The model is the one asked for, as the reply record has none.
  chat::Response out{.id = r.generation_id, .model = req.model, .role = chat::RoleAssistant,
                     .content = r.text};
  // A reply that only calls tools has no parts at all, rather than one empty text part.
  if (!r.text.empty()) out.parts = chat::Parts{chat::TextPart{.text = r.text}};
  out.finish_reason = finishReason(r.finish_reason);
  for (cohereCall& c : r.tool_calls) {
    // Cohere gives its calls no id, so one is made from the position: call_0, call_1. These are
    // unique only within one reply, which is why buildChatBody looks ids up in the latest
    // assistant turn.
    out.tool_calls.push_back({.id = "call_" + std::to_string(out.tool_calls.size()),
                              .name = std::move(c.name),
                              .arguments = std::move(c.parameters)});
  }
  // Calls turn an empty, normal or failed finish into tool_calls: ERROR_TOXIC first maps to
  // content_filter and is then replaced. MAX_TOKENS keeps "length". The vendor's word is needed
  // for this, because ERROR_LIMIT also maps to "length" and yet is replaced.
  if (!out.tool_calls.empty() &&
      (out.finish_reason.empty() || out.finish_reason == "stop" || IsErrorFinish(r.finish_reason))) {
    out.finish_reason = "tool_calls";
  }
  // A plain reply without counts reports zeros, unlike a stream, where the usage stays absent.
  out.usage = UsageOf(r.meta).value_or(chat::Usage{});
  return out;
}

std::unique_ptr<chat::Stream> Provider::OpenStream(std::unique_ptr<base::HttpBodyStream> body,
                                                   const chat::Request& /*req*/,
                                                   std::vector<chat::Warning> /*warnings*/) const {
  // The stream takes over the open body, so the connection's lifetime now follows the stream.
  return std::make_unique<stream>(std::move(body));
}

base::Result<embed::Response> Provider::Embed(const base::Context& ctx, const embed::Request& req) {
  if (req.model.empty()) {
    return base::Errorf("cohere: embed model is required: {}", base::W{chat::ErrInvalidRequest});
  }
  if (req.inputs.empty()) {
    return base::Errorf("cohere: at least one input is required: {}", base::W{chat::ErrInvalidRequest});
  }
  // The request record is a temporary holding references into req; it lasts until the full
  // expression ends, which covers the encoding inside Post.
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      Post(ctx, client(), base_url() + "/embed", api_key(),
           cohereEmbedRequest{.texts = req.inputs, .model = req.model, .input_type = "search_document"},
           {.marshal = "cohere: marshal embed request",
            .build = "cohere: build embed request",
            .transport = "cohere: embed http do"});
  if (!reply.ok()) return reply.error();
  cohereEmbedResponse wire;
  if (base::Error err = common::DecodeReply(**reply, "cohere", "decode embed response", wire,
                                                     common::ReplyKind::kEmbeddings)) {
    return err;
  }

  embed::Response out{.model = req.model};
  // Vectors are numbered by their place in the reply. Their number is not compared with the
  // inputs, so three vectors for two inputs give entries 0, 1 and 2.
  for (std::size_t i = 0; i < wire.embeddings.size(); ++i) {
    out.embeddings.push_back({.index = static_cast<std::int64_t>(i), .vector = std::move(wire.embeddings[i])});
  }
  if (wire.meta && wire.meta->billed_units) {
    // Output tokens are not counted for embeddings: 7 input and 9 output tokens are reported as 7
    // for both figures. Without billed units both stay 0.
    out.usage.prompt_tokens = out.usage.total_tokens = wire.meta->billed_units->input_tokens;
  }
  return out;
}

base::Result<rerank::Response> Provider::Rerank(const base::Context& ctx, const rerank::Request& req) {
  if (req.model.empty()) {
    return base::Errorf("cohere: rerank model is required: {}", base::W{chat::ErrInvalidRequest});
  }
  if (req.query.empty()) return base::Errorf("cohere: query is required: {}", base::W{chat::ErrInvalidRequest});
  if (req.documents.empty()) {
    return base::Errorf("cohere: at least one document is required: {}", base::W{chat::ErrInvalidRequest});
  }
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      Post(ctx, client(), base_url() + "/rerank", api_key(),
           cohereRerankRequest{.query = req.query, .documents = req.documents, .model = req.model, .top_n = req.top_n},
           {.marshal = "cohere: marshal rerank request",
            .build = "cohere: build rerank request",
            .transport = "cohere: rerank http do"});
  if (!reply.ok()) return reply.error();
  cohereRerankResponse wire;
  if (base::Error err = common::DecodeReply(**reply, "cohere", "decode rerank response", wire)) return err;

  rerank::Response out{.model = req.model};
  // Signed, so that it compares directly with the signed index from the reply.
  const auto count = static_cast<std::int64_t>(req.documents.size());
  for (const cohereRerankResult& r : wire.results) {
    rerank::RankingItem item{.original_index = r.index, .score = r.relevance_score};
    // The range is checked before the cast, since -1 as an unsigned number would be a huge index.
    // With three documents, index 2 gets its text, while 3 and -1 keep index and score and have no
    // document.
    if (r.index >= 0 && r.index < count) item.document = req.documents[static_cast<std::size_t>(r.index)];
    out.ranking.push_back(std::move(item));
  }
  return out;
}

}  // namespace vantry::provider::cohere
