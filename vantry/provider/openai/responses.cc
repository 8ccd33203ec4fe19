// The responses wire API of the OpenAI adapter: requests, replies and stream
// events of "/responses", with replay of a reply's output items.
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/chat/provider_options.h"
#include "vantry/provider/common/events.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/openai/openai.h"
#include "vantry/provider/openai/openai_internal.h"

namespace vantry::provider::openai {
namespace {

using base::json::Value;
using common::Any;
using common::Object;

// Token counts under both names the wire may use, input/output and prompt/completion. A count that
// was not sent stays 0, and toUsage relies on that to choose between the names.
struct responsesUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t cached_tokens = 0;  // "input_tokens_details"."cached_tokens"
};

base::Error FromJSON(const Value& v, responsesUsage& u) {
  // Lifts the nested cached count into the flat struct by writing straight into u, so no type is
  // needed for the details object.
  const std::function<base::Error(const Value&)> details = [&](const Value& d) {
    return base::json::DecodeObject(d, "openai.responsesInputTokensDetails", {{"cached_tokens", u.cached_tokens}});
  };
  return base::json::DecodeObject(v, "openai.responsesUsage",
                                  {{"input_tokens", u.input_tokens},
                                   {"output_tokens", u.output_tokens},
                                   {"total_tokens", u.total_tokens},
                                   {"prompt_tokens", u.prompt_tokens},
                                   {"completion_tokens", u.completion_tokens},
                                   {"input_tokens_details", details}});
}

// Zero stands for "not sent": with a = 0 and b = 12 the result is 12, and with both 0 it is 0.
std::int64_t firstNonZero(std::int64_t a, std::int64_t b) { return a != 0 ? a : b; }

// The first text that is not blank, untrimmed; empty when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    // The blank test is made on a trimmed view, but the text is returned whole: " call_1 " keeps
    // its blanks. Suited to names and ids, not to pieces of an answer.
    if (!base::TrimSpace(t).empty()) return std::string(t);
  }
  return {};
}

// The first text that is not empty, as sent (white space counts).
std::string firstSet(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    // Stream deltas need this form: a delta of a single blank separates two words, and skipping it
    // as firstNonEmpty does would run them together.
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// The input/output names win over the older pair. The total is passed on as reported, so it stays
// 0 when the vendor sends none, even if the other counts are known.
chat::Usage toUsage(const responsesUsage& u) {
  return chat::Usage{.prompt_tokens = firstNonZero(u.input_tokens, u.prompt_tokens),
                     .completion_tokens = firstNonZero(u.output_tokens, u.completion_tokens),
                     .total_tokens = u.total_tokens,
                     .cached_tokens = u.cached_tokens};
}

// One struct serves both kinds of content found in a message item: texts use text, calls use
// call_id, name and arguments. Which fields are meaningful depends on type.
struct responsesContent {
  std::string type;
  std::string text;
  std::string call_id;
  std::string name;
  std::string arguments;
};

base::Error FromJSON(const Value& v, responsesContent& c) {
  return base::json::DecodeObject(v, "openai.responsesContent",
                                  {{"type", c.type},
                                   {"text", c.text},
                                   {"call_id", c.call_id},
                                   {"name", c.name},
                                   {"arguments", c.arguments}});
}

// Covers each kind of output item that decodeResponse understands: "message" uses role and
// content, "reasoning" uses summary, and "function_call" uses the last three fields. Fields of the
// other kinds stay empty.
struct responsesOutputItem {
  std::string type;
  std::string role;
  std::vector<responsesContent> content;
  // Kept raw because it may be a string or a list of objects; decodeResponsesSummary sorts that
  // out.
  base::json::RawMessage summary;
  std::string call_id;
  std::string name;
  std::string arguments;
};

base::Error FromJSON(const Value& v, responsesOutputItem& i) {
  return base::json::DecodeObject(v, "openai.responsesOutputItem",
                                  {{"type", i.type},
                                   {"role", i.role},
                                   {"content", i.content},
                                   {"summary", i.summary},
                                   {"call_id", i.call_id},
                                   {"name", i.name},
                                   {"arguments", i.arguments}});
}

// Why an answer stopped short ("incomplete_details"."reason").
struct Incomplete {
  std::string reason;
};

base::Error FromJSON(const Value& v, Incomplete& i) {
  return base::json::DecodeObject(v, "openai.responsesIncompleteDetails", {{"reason", i.reason}});
}

// The finish reason of an incomplete answer: the vendor's reason in the
// family's words where there is one.
std::string IncompleteFinishReason(const std::optional<Incomplete>& details) {
  // "max_output_tokens" becomes "length", missing details or an empty reason become "incomplete",
  // and any other reason passes through as the vendor wrote it.
  std::string reason = details ? details->reason : std::string();
  if (reason == "max_output_tokens") return "length";
  if (reason.empty()) return "incomplete";
  return reason;
}

struct responsesResponse {
  std::string id;
  std::string model;
  // Items stay raw so that they can be stored for replay with members this code does not know;
  // decodeResponse then parses each one on its own.
  std::vector<base::json::RawMessage> output;
  responsesUsage usage;
  std::string status;
  std::optional<Incomplete> incomplete_details;
};

base::Error FromJSON(const Value& v, responsesResponse& r) {
  return base::json::DecodeObject(v, "openai.responsesResponse",
                                  {{"id", r.id},
                                   {"model", r.model},
                                   {"output", r.output},
                                   {"usage", r.usage},
                                   {"status", r.status},
                                   {"incomplete_details", r.incomplete_details}});
}

struct SummaryText {
  std::string text;
};

base::Error FromJSON(const Value& v, SummaryText& s) {
  return base::json::DecodeObject(v, "openai.summaryText", {{"text", s.text}});
}

// Reads a summary in either form: "abc" gives abc, and [{"text":"a"},{"text":"b"}] gives ab,
// joined with no separator. Any other shape gives an empty text, not an error, so an odd summary
// never costs the caller the answer.
std::string decodeResponsesSummary(const base::json::RawMessage& raw) {
  if (raw.text.empty()) return {};
  std::string text;
  if (base::json::Unmarshal(raw.text, text).ok()) return text;
  std::vector<SummaryText> items;
  if (!base::json::Unmarshal(raw.text, items).ok()) return {};
  // Appends to the text the failed string attempt used, so it relies on that attempt having left
  // it empty.
  for (const SummaryText& item : items) text += item.text;
  return text;
}

// One stream event as read.
struct EventItem {
  std::string id;
  std::string call_id;
  std::string name;
};

base::Error FromJSON(const Value& v, EventItem& i) {
  return base::json::DecodeObject(v, "openai.responsesEventItem",
                                  {{"id", i.id}, {"call_id", i.call_id}, {"name", i.name}});
}

// The "response" object that some events carry. As in a full reply, its output is kept raw for
// replay.
struct EventResponse {
  std::vector<base::json::RawMessage> output;
  std::optional<responsesUsage> usage;
  std::optional<Incomplete> incomplete_details;
  // Points into the parsed document and owns nothing, so it is valid only while that document
  // lives. Null means that no error was sent.
  const Value* error = nullptr;
};

// One flat struct for all event types: each type fills a few fields and the rest keep their
// defaults, so Decode must look at type before it reads meaning into the others.
struct Event {
  std::string type;
  std::string delta;
  std::string text;
  std::string output;
  std::string item_id;
  std::string call_id;
  std::string name;
  std::string arguments;
  std::int64_t output_index = 0;
  std::optional<EventItem> item;
  std::optional<responsesUsage> usage;
  std::optional<EventResponse> response;
  const Value* root = nullptr;
};

// Reads an event into e and leaves pointers into v behind (root and response->error). The document
// that holds v must therefore outlive e.
base::Error DecodeEvent(const Value& v, Event& e) {
  e.root = &v;
  const std::function<base::Error(const Value&)> response = [&](const Value& r) {
    // An explicit null counts as no response at all, so e.response stays empty and later checks
    // need to test only for its presence.
    if (r.is_null()) return base::Error();
    EventResponse& out = e.response.emplace();
    const std::function<base::Error(const Value&)> error = [&](const Value& x) {
      // A null error is treated as absent, which lets a failed event without details fall back to
      // its type as the message.
      if (!x.is_null()) out.error = &x;
      return base::Error();
    };
    return base::json::DecodeObject(r, "openai.responsesEventResponse",
                                    {{"output", out.output},
                                     {"usage", out.usage},
                                     {"incomplete_details", out.incomplete_details},
                                     {"error", error}});
  };
  return base::json::DecodeObject(v, "openai.responsesStreamEvent",
                                  {{"type", e.type},
                                   {"delta", e.delta},
                                   {"text", e.text},
                                   {"output", e.output},
                                   {"item_id", e.item_id},
                                   {"call_id", e.call_id},
                                   {"name", e.name},
                                   {"arguments", e.arguments},
                                   {"output_index", e.output_index},
                                   {"item", e.item},
                                   {"usage", e.usage},
                                   {"response", response}});
}

// A stored output item written back as Go writes what it decoded.
struct ReplayItem {
  // Owns the parsed document, since the item is written out long after responsesReplayItems has
  // returned. Copies of the item share one document.
  std::shared_ptr<const base::json::Document> doc;
};

void ToJSON(base::json::Writer& w, const ReplayItem& item) { w.Generic(item.doc->root()); }

// Reads back the output items that OutputMetadata stored on an earlier reply. An empty result
// means there is nothing to replay; a single bad item fails the whole list, so a turn is never
// replayed with holes.
base::Result<std::vector<Any>> responsesReplayItems(const chat::Message& m) {
  base::Result<openaiMessageOptions> options =
      chat::ProviderOptionsFor<openaiMessageOptions>(m.provider_options, "openai");
  if (!options.ok()) return options.error();
  std::vector<Any> items;
  items.reserve(options->response_output.size());
  for (std::size_t k = 0; k < options->response_output.size(); ++k) {
    base::Result<base::json::Document> doc = base::json::Parse(options->response_output[k].text);
    base::Error err = doc.ok() ? base::Error() : doc.error();
    // Valid JSON is not enough: an item such as 5 or [1] is refused here, because output items
    // must be objects.
    if (!err && !doc->root().is_object()) {
      err = base::json::TypeError(doc->root().KindName(), "map[string]interface {}");
    }
    if (err) return base::Errorf("decode response output item {}: {}", k, base::W{err});
    items.push_back(Any::Of(ReplayItem{std::make_shared<base::json::Document>(std::move(*doc))}));
  }
  return items;
}

chat::Warning Unsupported(std::string message) {
  return chat::Warning{.message = std::move(message), .type = "unsupported-content"};
}

// The content items of one message, as GetParts gives its parts: texts (and
// the reasoning of any role but the assistant) when not empty, images with a
// usable URL or data; the rest is left out with a warning, in part order.
std::vector<Object> buildResponsesContent(const chat::Message& m, std::vector<chat::Warning>& warnings) {
  // The text type depends on who spoke: the assistant's earlier words go back as "output_text",
  // everyone else's as "input_text".
  const bool assistant = m.role == chat::RoleAssistant;
  const std::string text_type = assistant ? "output_text" : "input_text";
  std::vector<Object> out;
  auto add_text = [&](const std::string& text) {
    // An empty text gives no item, so a message made only of empty texts ends up with no content
    // and buildResponsesInput leaves it out.
    if (text.empty()) return;
    Object item;
    item.Set("type", text_type);
    item.Set("text", text);
    out.push_back(std::move(item));
  };
  std::optional<chat::Parts> parts = m.GetParts();
  if (!parts) return out;
  for (const chat::Part& part : *parts) {
    if (const auto* t = std::get_if<chat::TextPart>(&part)) {
      add_text(t->text);
    } else if (const auto* image = std::get_if<chat::ImagePart>(&part)) {
      if (assistant) {
        warnings.push_back(Unsupported("openai: ImagePart on assistant Responses input dropped"));
        continue;
      }
      base::Result<std::string> url = imagePartToURL(*image);
      // An unusable image costs only a warning; the message's other parts are still sent.
      if (!url.ok()) {
        warnings.push_back({.message = "openai: " + url.error().message(), .type = "invalid-content"});
        continue;
      }
      Object item;
      item.Set("type", std::string("input_image"));
      item.Set("image_url", std::move(*url));
      out.push_back(std::move(item));
    } else if (std::holds_alternative<chat::FilePart>(part)) {
      warnings.push_back(Unsupported("openai: FilePart not supported by current models"));
    } else if (const auto* r = std::get_if<chat::ReasoningPart>(&part)) {
      if (assistant) {
        warnings.push_back(Unsupported(
            "openai: ReasoningPart on assistant input dropped; Responses reasoning replay requires encrypted content"));
      } else {
        add_text(r->text);
      }
    }
  }
  return out;
}

// Turns messages into the flat list of input items. One message may give none, one or several: an
// assistant turn with a text and two calls gives three items, the text first and then the calls in
// order. Parts that cannot be sent add to warnings, while a missing tool call id or a bad replay
// item fails the request.
base::Result<std::vector<Any>> buildResponsesInput(const std::vector<chat::Message>& messages,
                                                   std::vector<chat::Warning>& warnings) {
  std::vector<Any> input;
  input.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const chat::Message& m = messages[i];
    if (m.role == chat::RoleTool) {
      // Without the id the output could not be matched to its call, so the request fails and names
      // the message by its zero-based index.
      if (m.tool_call_id.empty()) return chatcompletions::MissingToolCallID("openai", i);
      Object item;
      item.Set("type", std::string("function_call_output"));
      item.Set("call_id", m.tool_call_id);
      item.Set("output", m.Text());
      input.push_back(Any::Of(std::move(item)));
      continue;
    }
    const bool assistant = m.role == chat::RoleAssistant;
    if (assistant) {
      // Replay is tried before anything is built, as the stored items stand for the whole turn.
      base::Result<std::vector<Any>> replay = responsesReplayItems(m);
      if (!replay.ok()) {
        return base::Errorf("openai: assistant message at index {}: {}", i, base::W{replay.error()});
      }
      if (!replay->empty()) {
        for (Any& item : *replay) input.push_back(std::move(item));
        // Skips the message's own content and tool calls. They describe the same turn as the
        // replayed items, and adding them would send it twice.
        continue;
      }
    }
    std::vector<Object> content = buildResponsesContent(m, warnings);
    // A turn that only calls tools has no content, and no empty message is sent for it.
    if (!content.empty()) {
      Object item;
      item.Set("role", m.role);
      item.Set("content", std::move(content));
      input.push_back(Any::Of(std::move(item)));
    }
    if (assistant) {
      // Calls are items of their own in this API, not members of the assistant's message, so they
      // follow the message at the top level.
      for (std::size_t j = 0; j < m.tool_calls.size(); ++j) {
        const chat::ToolCall& call = m.tool_calls[j];
        Object item;
        item.Set("type", std::string("function_call"));
        // The call's position within this message is passed along for calls that have no id of
        // their own.
        item.Set("call_id", chatcompletions::ToolCallID(call, j));
        item.Set("name", call.name);
        item.Set("arguments", call.arguments);
        input.push_back(Any::Of(std::move(item)));
      }
    }
  }
  return input;
}

// The named form is flat: {"type": "function", "name": ...}.
base::Error applyResponsesToolChoice(Object& body, const std::optional<chat::ToolChoice>& choice) {
  return chatcompletions::SetToolChoice("openai", body, choice, [](const std::string& name) {
    Object tc;
    tc.Set("type", std::string("function"));
    tc.Set("name", name);
    return tc;
  });
}

// Wraps raw output items in the same struct and under the same option that responsesReplayItems
// reads, so metadata from a reply can go back on the next request's assistant message.
chat::ProviderOption OutputMetadata(std::vector<base::json::RawMessage> output) {
  return chat::ProviderOption::Of(openaiMessageOptions{.response_output = std::move(output)});
}

// The events of one responses stream. Remembers the call id of each tool
// call by the id of its output item, since the events of a call's arguments
// name only the item.
class ResponsesEventDecoder final : public chatcompletions::EventDecoder {
 public:
  explicit ResponsesEventDecoder(std::string api_key) : api_key_(std::move(api_key)) {}

  // Turns one event into a chunk. There are three outcomes beyond plain data: an unreadable event
  // returns an error, a vendor failure sets terminal, and an event with nothing to pass on leaves
  // ok unset so the caller can skip it. Event types not listed here take that last path and do not
  // break the stream.
  base::Result<chatcompletions::StreamEvent> Decode(std::string data) override {
    // The document is declared before the event because e keeps pointers into it.
    base::Result<base::json::Document> doc = common::ParseEvent(std::move(data));
    Event e;
    base::Error err = doc.ok() ? DecodeEvent(doc->root(), e) : doc.error();
    if (err) return base::Errorf("openai: decode responses stream event: {}", base::W{err});
    chatcompletions::StreamEvent out;
    chat::Chunk& chunk = out.chunk;
    if (e.type == "response.output_text.delta" || e.type == "response.text.delta") {
      // The same text may arrive under different names, so the first field that is set is taken.
      // The fields are not joined, which would repeat the text if more than one were filled.
      chunk.delta = firstSet({e.delta, e.text, e.output});
    } else if (e.type == "response.reasoning_text.delta" || e.type == "response.reasoning.delta") {
      chunk.reasoning_delta = firstSet({e.delta, e.text, e.output});
    } else if (e.type == "response.output_item.added") {
      // The event's own fields come first, and the nested item fills only those that are blank.
      std::string name = e.name;
      std::string call_id = e.call_id;
      std::string item_id = e.item_id;
      if (e.item) {
        name = firstNonEmpty({name, e.item->name});
        call_id = firstNonEmpty({call_id, e.item->call_id});
        item_id = firstNonEmpty({item_id, e.item->id});
      }
      // If item "fc_1" is added with call "call_9", later argument events that name only "fc_1"
      // are given "call_9". Both ids are needed for an entry.
      if (!call_id.empty() && !item_id.empty()) call_ids_.insert_or_assign(item_id, call_id);
      // Other items, such as messages, are announced by the same event but have neither a name nor
      // a call id, and must not show up as tool calls.
      if (!name.empty() || !call_id.empty()) {
        chunk.tool_call_deltas.push_back(
            {.index = e.output_index, .id = firstNonEmpty({call_id, item_id}), .name = std::move(name)});
      }
    } else if (e.type == "response.function_call_arguments.delta") {
      chunk.tool_call_deltas.push_back({.index = e.output_index,
                                        .id = argumentsCallID(e),
                                        .name = e.name,
                                        .args_delta = firstSet({e.delta, e.arguments})});
    } else if (e.type == "response.function_call_arguments.done") {
      // The arguments are left out on purpose: the deltas have already carried them, and sending
      // the full text again would double it.
      chunk.tool_call_deltas.push_back({.index = e.output_index, .id = argumentsCallID(e), .name = e.name});
    } else if (e.type == "response.completed" || e.type == "response.incomplete") {
      chunk.done = true;
      chunk.finish_reason = e.type == "response.completed"
                                ? std::string("stop")
                                : IncompleteFinishReason(e.response ? e.response->incomplete_details
                                                                    : std::nullopt);
      // The final event holds the complete output, which is stored here so that a streamed turn
      // can be replayed like one that was not streamed.
      if (e.response && !e.response->output.empty()) {
        chunk.provider_metadata["openai"] = OutputMetadata(e.response->output);
      }
    } else if (e.type == "response.failed" || e.type == "error") {
      // The vendor gave up: a failure, never a normal end of the answer.
      std::string message;
      // The details sit in different places: an "error" event is passed whole, while
      // "response.failed" nests them in its response. If that has none, the event type becomes the
      // message.
      if (e.type == "error") {
        message = common::EventErrorMessage(*e.root, api_key_);
      } else if (e.response && e.response->error != nullptr) {
        message = common::EventErrorMessage(*e.response->error, api_key_);
      } else {
        message = e.type;
      }
      out.terminal = base::Errorf("openai: stream error: {}: {}", message,
                                  base::W{chat::ErrProviderUnavailable});
      // Returns before usage and ok are worked out, so a failure carries no chunk data.
      return out;
    }
    // Usage at the top level wins over usage inside the response. The check runs for the final
    // events too, so their chunk holds both done and the counts.
    if (e.usage) {
      chunk.usage = toUsage(*e.usage);
    } else if (e.response && e.response->usage) {
      chunk.usage = toUsage(*e.response->usage);
    }
    // True when the chunk has something for the caller. Usage alone is enough, even on an event
    // whose type is not handled above.
    out.ok = !chunk.delta.empty() || !chunk.reasoning_delta.empty() || !chunk.tool_call_deltas.empty() ||
             chunk.done || chunk.usage.has_value();
    return out;
  }
 private:
  // The call id of an arguments event: its own, else the one its item was
  // added with. Never the item id, which names no call the vendor issued; an
  // empty id leaves the call's id to its other fragments.
  std::string argumentsCallID(const Event& e) const {
    // A blank id is treated as missing. An item that was never recorded gives an empty id, not an
    // error.
    if (!base::TrimSpace(e.call_id).empty()) return e.call_id;
    auto it = call_ids_.find(e.item_id);
    return it == call_ids_.end() ? std::string() : it->second;
  }

  std::string api_key_;
  // Maps output item ids to call ids. It belongs to a single stream, which is why each stream
  // needs a decoder of its own.
  std::map<std::string, std::string, std::less<>> call_ids_;
};

// Holds no state: what a stream must remember lives in its decoder, so one const object can serve
// all requests.
class ResponsesAPI final : public wireAPI {
 public:
  std::string_view path() const override { return "/responses"; }

  // The input is built first, as it can fail; its warnings go into the returned body and so are
  // lost if an error is returned instead.
  base::Result<chatcompletions::Body> buildBody(const chat::Request& req, bool stream) const override {
    chatcompletions::Body out;
    base::Result<std::vector<Any>> input = buildResponsesInput(req.messages, out.warnings);
    if (!input.ok()) return input.error();
    Options options = requestOptions(req);
    Object& body = out.object;
    body.Set("model", req.model);
    body.Set("input", std::move(*input));
    body.Set("stream", stream);
    // The summary setting travels inside "reasoning" and is sent only along with an effort; a
    // summary without an effort is dropped.
    if (!options.reasoning_effort.empty()) {
      Object reasoning;
      reasoning.Set("effort", options.reasoning_effort);
      if (!options.reasoning_summary.empty()) reasoning.Set("summary", options.reasoning_summary);
      body.Set("reasoning", std::move(reasoning));
    }
    // Zero means that no limit was asked for, so it is left out and not sent as a limit of 0.
    if (req.max_tokens != 0) body.Set("max_output_tokens", req.max_tokens);
    if (!req.tools.empty()) {
      std::vector<Object> tools;
      tools.reserve(req.tools.size());
      for (const chat::Tool& tool : req.tools) {
        Object t;
        t.Set("type", std::string("function"));
        t.Set("name", tool.name);
        if (!tool.description.empty()) t.Set("description", tool.description);
        // The schema is inserted as JSON text, not as a quoted string, after the keywords handled
        // by sanitiseResponsesSchema are taken off its top level.
        if (!tool.parameters.empty()) t.SetRaw("parameters", sanitiseResponsesSchema(tool.parameters));
        // Left out, "strict" makes the vendor turn the schema strict where it
        // can, which makes every optional parameter required; chat completions
        // sends none and reads it as false.
        t.Set("strict", false);
        tools.push_back(std::move(t));
      }
      body.Set("tools", std::move(tools));
    }
    if (base::Error err = applyResponsesToolChoice(body, req.tool_choice)) return err;
    return out;
  }

  // Reads the envelope first and then each output item by its type. Items of other types add
  // nothing to the answer but remain in the metadata for replay, while a known or unknown item
  // that does not decode fails the whole reply.
  base::Result<chat::Response> decodeResponse(base::HttpBodyStream& body,
                                              std::vector<chat::Warning> warnings) const override {
    constexpr std::string_view kWhat = "decode responses api response";
    responsesResponse wire;
    if (base::Error err = common::DecodeReply(body, "openai", kWhat, wire)) return err;
    chat::Response out{.id = std::move(wire.id),
                       .model = std::move(wire.model),
                       .role = chat::RoleAssistant,
                       .usage = toUsage(wire.usage),
                       .warnings = std::move(warnings)};
    // The output is copied, not moved, because the loop below still reads it.
    if (!wire.output.empty()) out.provider_metadata["openai"] = OutputMetadata(wire.output);
    for (std::size_t k = 0; k < wire.output.size(); ++k) {
      responsesOutputItem item;
      if (base::Error err = base::json::Unmarshal(wire.output[k].text, item)) {
        return base::Errorf("openai: decode responses output item {}: {}", k, base::W{err});
      }
      if (item.type == "message") {
        if (!item.role.empty()) out.role = item.role;
        for (responsesContent& c : item.content) {
          if (c.type == "text" || c.type == "output_text") {
            // Each text goes to two places: content joins them all and parts keeps them apart, so
            // "Hello " and "world" give one content of "Hello world" and two parts. The append
            // must come before the move below empties the text.
            out.content += c.text;
            if (!out.parts) out.parts.emplace();
            out.parts->push_back(chat::TextPart{.text = std::move(c.text)});
          } else if (c.type == "tool_call" || c.type == "function_call") {
            out.tool_calls.push_back(
                {.id = std::move(c.call_id), .name = std::move(c.name), .arguments = std::move(c.arguments)});
          }
        }
      } else if (item.type == "reasoning") {
        std::string summary = decodeResponsesSummary(item.summary);
        // Reasoning goes only to parts, never into content. An empty summary adds no part, so
        // parts stays unset when there is nothing to hold.
        if (!summary.empty()) {
          if (!out.parts) out.parts.emplace();
          out.parts->push_back(chat::ReasoningPart{.text = std::move(summary)});
        }
      } else if (item.type == "function_call") {
        out.tool_calls.push_back(
            {.id = std::move(item.call_id), .name = std::move(item.name), .arguments = std::move(item.arguments)});
      }
    }
    // Must come before the check for an incomplete answer, which may overwrite it: a reply with a
    // tool call that was cut by "max_output_tokens" ends as "length", since the call's arguments
    // may be cut as well.
    if (!out.tool_calls.empty()) out.finish_reason = "tool_calls";
    // An answer cut short ends with the reason it was cut, never as a plain stop.
    if (wire.status == "incomplete") out.finish_reason = IncompleteFinishReason(wire.incomplete_details);
    return out;
  }

  std::unique_ptr<chatcompletions::EventDecoder> newEventDecoder(std::string api_key) const override {
    // A new decoder for each stream keeps the call ids of one stream out of another.
    return std::make_unique<ResponsesEventDecoder>(std::move(api_key));
  }

  // Chunks are handed out as they come; "response.completed" is the final one.
  chatcompletions::StreamRules streamRules() const override {
    // There is no need to hold the final chunk back for a later usage event, because Decode reads
    // usage from the same event that ends the answer.
    return {.holds_final = false, .usage = chatcompletions::StreamUsage::kPerEvent};
  }
};

}  // namespace

// The member name must stay the same as in FromJSON below, or stored items would no longer be
// found for replay. An empty list is left out.
void ToJSON(base::json::Writer& w, const openaiMessageOptions& o) {
  w.BeginObject();
  w.MemberOmitEmpty("response_output", o.response_output);
  w.EndObject();
}

base::Error FromJSON(const Value& v, openaiMessageOptions& o) {
  return base::json::DecodeObject(v, "openai.openaiMessageOptions", {{"response_output", o.response_output}});
}

// Drops six keywords from the top level of a tool's schema; the same keywords deeper down are
// kept. {"type":"object","required":["a"],"anyOf":[]} becomes {"type":"object"}. A schema that is
// empty, null, unreadable or not an object comes back unchanged, so this step never reports an
// error.
std::string sanitiseResponsesSchema(const std::string& schema) {
  if (schema.empty() || schema == "null") return schema;
  base::Result<base::json::Document> doc = base::json::Parse(schema);
  if (!doc.ok() || !doc->root().is_object()) return schema;
  // Values keep their raw text, but the map sorts the keys, so the result may be ordered
  // differently even when nothing is removed. Of duplicate keys the last one wins.
  std::map<std::string, base::json::RawMessage> members;
  for (const Value::Member& m : doc->root().members()) {
    members.insert_or_assign(m.key, base::json::RawMessage{std::string(m.value.raw())});
  }
  bool removed = false;
  for (const char* key : {"anyOf", "oneOf", "allOf", "enum", "const", "not"}) {
    // The erase stands on the left of the "or" so that it runs for each key; with removed first,
    // the first hit would stop the later keys from being erased.
    removed = members.erase(key) > 0 || removed;
  }
  // "required" goes only together with one of the six keywords; a plain object schema keeps its
  // list.
  if (removed) members.erase("required");
  base::Result<std::string> out = base::json::Marshal(members);
  return out.ok() ? *out : schema;
}

const wireAPI& responsesAPI() {
  // Created on first use and shared from then on. Callers may compare the address to tell which
  // wire API was chosen, so this must remain a single object.
  static const ResponsesAPI api;
  return api;
}

}  // namespace vantry::provider::openai
