// Encoded messages kept with the messages themselves (chat::WireCache), so
// that a conversation sent again call after call is encoded once: an adapter
// writes each message into its own JSON text, and a later call that finds the
// same turn under the same rules copies that text instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "vantry/chat/types.h"

namespace vantry::provider::common {

// One message's wire form and the warnings its conversion gave, with what it
// was made from: the adapter's rules, and the turn (the message less its
// provider options and cache), which an entry made for a sealed message does
// not keep: it holds only as long as the message it is found in is sealed.
template <typename Rules>
struct EncodedMessage {
  Rules rules;
  bool sealed = false;
  chat::Message source;
  std::string json;
  std::vector<chat::Warning> warnings;
};

// The rules of an adapter whose wire form of a message never varies.
struct FixedRules {
  bool operator==(const FixedRules&) const = default;
};

// Whether two messages are the same turn: every member but their provider
// options and caches equal.
bool SameTurn(const chat::Message& a, const chat::Message& b);

// The entry `m` keeps under `key` (an address of the adapter's own, always
// with entries of this one type) when it was made under equal rules from the
// same turn, or from `m` itself while sealed (chat::WireCache); otherwise the
// one encode(json, warnings) makes now, kept in its place. A sealed message
// is thus never compared: each check is one of the rules.
template <typename Rules, typename Encode>
std::shared_ptr<const EncodedMessage<Rules>> KeptEncoding(const chat::Message& m, const void* key,
                                                          const Rules& rules, Encode encode) {
  const bool sealed = m.wire_cache.sealed();
  std::shared_ptr<const EncodedMessage<Rules>> kept = m.wire_cache.Find<EncodedMessage<Rules>>(key);
  if (kept != nullptr && kept->rules == rules && (kept->sealed ? sealed : SameTurn(kept->source, m))) {
    return kept;
  }
  auto made = std::make_shared<EncodedMessage<Rules>>();
  made->rules = rules;
  made->sealed = sealed;
  if (!sealed) {
    made->source = chat::Message{.role = m.role,
                                 .content = m.content,
                                 .parts = m.parts,
                                 .name = m.name,
                                 .tool_calls = m.tool_calls,
                                 .tool_call_id = m.tool_call_id};
  }
  encode(made->json, made->warnings);
  kept = made;
  m.wire_cache.Store(key, kept);
  return kept;
}

// A list of encoded messages, written as a JSON array of their texts.
template <typename Rules>
struct EncodedList {
  std::vector<std::shared_ptr<const EncodedMessage<Rules>>> entries;
};

template <typename Rules>
void ToJSON(base::json::Writer& w, const EncodedList<Rules>& list) {
  std::size_t size = 2;
  for (const auto& e : list.entries) size += e->json.size() + 1;
  w.Reserve(size);
  w.BeginArray();
  for (const auto& e : list.entries) w.Encoded(e->json);
  w.EndArray();
}

}  // namespace vantry::provider::common
