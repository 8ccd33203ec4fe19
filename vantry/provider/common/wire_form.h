// Encoded messages kept with the messages themselves (chat::WireCache), so
// that a conversation sent again call after call is encoded once: an adapter
// writes each message into its own JSON text, and a later call that finds the
// same turn under the same rules copies that text instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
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

// The kept wire forms of a conversation's first messages joined into one
// text (comma-separated), with the entries they were copied from. A call
// whose messages each still hold, in order, the entry the run kept for them
// (chat::WireCache::Holds, an address compared) and would reuse it under
// KeptEncoding's rules copies the run's text in one block instead of
// reading every entry. Kept on the conversation's first message; a run only
// grows (the text of its first entries never changes), so a caller holding
// it may copy the part it matched while another call extends it.
// Thread-safe.
template <typename Rules>
class JoinedRun {
 public:
  JoinedRun(const void* key, Rules rules) : key_(key), rules_(std::move(rules)) {}

  // How many of `messages`, from the first, are the run's entries and would
  // be reused as they are; `bytes` is set to the length of their joined text
  // and their warnings are appended to `warnings`.
  std::size_t Match(const std::vector<chat::Message>& messages, const void* key, const Rules& rules,
                    std::size_t& bytes, std::vector<chat::Warning>& warnings) const {
    bytes = 0;
    std::lock_guard<std::mutex> lock(mu_);
    if (key != key_ || !(rules == rules_)) return 0;
    const std::size_t limit = std::min(messages.size(), entries_.size());
    std::size_t k = 0;
    for (; k < limit; ++k) {
      const chat::Message& m = messages[k];
      const EncodedMessage<Rules>* e = entries_[k].get();
      if (!m.wire_cache.Holds(key, e)) break;
      if (sealed_[k] ? !m.wire_cache.sealed() : !SameTurn(e->source, m)) break;
    }
    if (k == 0) return 0;
    bytes = ends_[k - 1];
    warnings.insert(warnings.end(), warnings_.begin(),
                    warnings_.begin() + static_cast<std::ptrdiff_t>(warning_ends_[k - 1]));
    return k;
  }

  // Whether the run holds no entries yet and is one of entries made under
  // `key` and `rules`.
  bool EmptyFor(const void* key, const Rules& rules) const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.empty() && key == key_ && rules == rules_;
  }

  // Appends `more` as the entries of the messages after the first `count`,
  // if the run still ends there (another call may have grown it first).
  void Extend(std::size_t count, const std::vector<std::shared_ptr<const EncodedMessage<Rules>>>& more) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() != count) return;
    std::size_t size = text_.size();
    for (const auto& e : more) size += e->json.size() + 1;
    if (size > text_.capacity()) text_.reserve(std::max(size, text_.capacity() + text_.capacity() / 2));
    for (std::size_t i = 0; i < more.size(); ++i) {
      const EncodedMessage<Rules>& e = *more[i];
      if (!text_.empty()) text_ += ',';
      text_ += e.json;
      warnings_.insert(warnings_.end(), e.warnings.begin(), e.warnings.end());
      entries_.push_back(more[i]);
      sealed_.push_back(e.sealed);
      ends_.push_back(text_.size());
      warning_ends_.push_back(warnings_.size());
    }
  }

  // Writes the first `bytes` of the joined text as array elements.
  void WriteTo(base::json::Writer& w, std::size_t bytes) const {
    std::lock_guard<std::mutex> lock(mu_);
    w.Encoded(std::string_view(text_).substr(0, bytes));
  }

 private:
  const void* key_;
  Rules rules_;
  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<const EncodedMessage<Rules>>> entries_;
  mutable std::vector<char> sealed_;            // each entry's `sealed`, read without the entry
  mutable std::vector<std::size_t> ends_;       // where each entry's text ends
  mutable std::vector<std::size_t> warning_ends_;
  mutable std::vector<chat::Warning> warnings_;
  mutable std::string text_;
};

// A list of encoded messages, written as a JSON array of their texts: the
// first `run_bytes` of `run`'s joined text, then `entries`.
template <typename Rules>
struct EncodedList {
  std::shared_ptr<const JoinedRun<Rules>> run;
  std::size_t run_bytes = 0;
  std::vector<std::shared_ptr<const EncodedMessage<Rules>>> entries;
};

template <typename Rules>
void ToJSON(base::json::Writer& w, const EncodedList<Rules>& list) {
  std::size_t size = 2 + list.run_bytes + 1;
  for (const auto& e : list.entries) size += e->json.size() + 1;
  w.Reserve(size);
  w.BeginArray();
  if (list.run != nullptr && list.run_bytes != 0) list.run->WriteTo(w, list.run_bytes);
  for (const auto& e : list.entries) w.Encoded(e->json);
  w.EndArray();
}

// Every message of `messages` encoded as KeptEncoding encodes it (under
// `key`, by encode(m, json, warnings)), the run the first message keeps
// under `run_key` copied for the messages it still matches. The run is
// grown by the messages after it when they follow its end; when not even
// the first message matches, an empty run takes its place, filled on the
// next call. Its warnings and the entries' are appended to `warnings` in
// message order; `bytes` grows by the length of the messages' texts with
// their commas.
template <typename Rules, typename Encode>
EncodedList<Rules> KeptEncodings(const std::vector<chat::Message>& messages, const void* key, const void* run_key,
                                 const Rules& rules, std::vector<chat::Warning>& warnings, std::size_t& bytes,
                                 Encode encode) {
  EncodedList<Rules> out;
  if (messages.empty()) return out;
  std::shared_ptr<const JoinedRun<Rules>> run = messages.front().wire_cache.Find<JoinedRun<Rules>>(run_key);
  std::size_t matched = 0;
  if (run != nullptr) matched = run->Match(messages, key, rules, out.run_bytes, warnings);
  if (matched != 0) {
    out.run = run;
    bytes += out.run_bytes + 1;
  }
  out.entries.reserve(messages.size() - matched);
  for (std::size_t i = matched; i < messages.size(); ++i) {
    const chat::Message& m = messages[i];
    auto entry = KeptEncoding(m, key, rules, [&](std::string& json, std::vector<chat::Warning>& w) {
      encode(m, json, w);
    });
    warnings.insert(warnings.end(), entry->warnings.begin(), entry->warnings.end());
    bytes += entry->json.size() + 1;
    out.entries.push_back(std::move(entry));
  }
  if (matched != 0) {
    if (!out.entries.empty()) run->Extend(matched, out.entries);
  } else if (run != nullptr && run->EmptyFor(key, rules)) {
    run->Extend(0, out.entries);
  } else {
    // An empty run: the messages are joined only when they are sent again,
    // so that a conversation sent once never pays for a copy of its forms.
    messages.front().wire_cache.Store(run_key, std::make_shared<const JoinedRun<Rules>>(key, rules));
  }
  return out;
}

}  // namespace vantry::provider::common
