// JSON with Go's encoding/json rules, so that what we write and read matches
// our Go peers byte for byte: HTML-safe escaping, invalid UTF-8 written as
// U+FFFD (never thrown), sorted map keys, base64 byte strings, Go's float
// texts, NaN refused; on reading, keys matched exactly and then without
// regard to case, unknown keys ignored, Go's error texts.
//
// Records carry two hand-written functions found by argument-dependent lookup:
//
//   void ToJSON(base::json::Writer& w, const Message& m) {
//     w.BeginObject();
//     w.Member("role", m.role);                  // always written
//     w.MemberOmitEmpty("content", m.content);   // Go's omitempty
//     w.EndObject();
//   }
//   base::Error FromJSON(const base::json::Value& v, Message& m) {
//     return base::json::DecodeObject(v, "Message", {
//         {"role", m.role},
//         {"content", m.content},
//     });
//   }
//
// and then `json::Marshal(m)` / `json::Unmarshal(text, m)`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace base::json {

// Sentinels wrapped by every error of their class; the message is Go's text.
inline constexpr Sentinel ErrSyntax{"json: syntax error"};
inline constexpr Sentinel ErrUnmarshalType{"json: cannot unmarshal"};
inline constexpr Sentinel ErrUnsupportedValue{"json: unsupported value"};
// A text holding more values than ParseOptions::max_values allows.
inline constexpr Sentinel ErrTooManyValues{"json: too many values"};

// Go's json.RawMessage: a JSON text embedded as is. Written compacted (number
// texts and key order kept); invalid text fails the Marshal. Read as the
// member's exact source text. Empty is written as null.
struct RawMessage {
  std::string text;
  bool operator==(const RawMessage&) const = default;
};

// Go's []byte: standard base64 with padding on the wire. (std::vector<uint8_t>
// is treated the same way.)
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Reading

// Bounds on one parse. A Value costs about a hundred bytes, so a text of many
// small values ("[0,0,0,...]") costs some fifty times its length; a caller
// that parses what an untrusted peer sends bounds the count by the text's size.
struct ParseOptions {
  // The most values (the top-level one, array elements, member values) the
  // parse may build; 0: no bound. One more fails the parse with an error
  // wrapping ErrTooManyValues: "json: too many values: more than N".
  std::size_t max_values = 0;
};

// A parsed JSON value. Objects keep their members in document order, with
// duplicate keys kept. Strings are decoded (lone surrogates and invalid UTF-8
// read as U+FFFD). Numbers keep their literal text. A Value borrows the text
// of the Document it came from and lives as long as that Document.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Member;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_bool() const { return kind_ == Kind::kBool; }

  bool boolean() const { return boolean_; }
  // The decoded string of a string; empty otherwise.
  const std::string& str() const { return str_; }
  // The literal of a number ("1e2"); the exact source text of any value.
  std::string_view raw() const { return raw_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // The member Go would bind to a field named `key`: the last exact match,
  // else the last case-folded match (each later key overwrites in Go);
  // nullptr when none.
  const Value* Find(std::string_view key) const;

  // Go's name for the JSON kind in type errors: "string", "number", "bool",
  // "array", "object", "null".
  const char* KindName() const;

 private:
  friend class Parser;
  Kind kind_ = Kind::kNull;
  bool boolean_ = false;
  std::string_view raw_;
  std::string str_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Value::Member {
  std::string key;
  Value value;
};

// A parsed document: owns the text its Values borrow. Move-only.
class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();
  const Value& root() const;

 private:
  friend Result<Document> Parse(std::string text, ParseOptions options);
  friend Result<Document> ParseFirst(std::string text, ParseOptions options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses one JSON value (surrounding white space allowed). Errors wrap
// ErrSyntax with Go's texts: "unexpected end of JSON input", "invalid
// character 'x' looking for beginning of value", ...; nesting deeper than
// 1000 levels is refused ("exceeded max depth") to bound stack use.
Result<Document> Parse(std::string text, ParseOptions options = {});

// The first JSON value of text, as Go's json.Decoder reads one value from a
// reply: what follows the value is never looked at. White space only gives
// "EOF", a value cut short "unexpected EOF", other faults Parse's errors.
Result<Document> ParseFirst(std::string text, ParseOptions options = {});

// Go's strings.EqualFold restricted to what encoding/json folds: ASCII case,
// and U+212A KELVIN SIGN / U+017F LONG S in `key` matching k / s of `name`.
bool FoldEqual(std::string_view name, std::string_view key);

// Decoders for one type. Decode(v, out) reads v into out with Go's rules:
// `null` leaves scalars unchanged and empties vectors, maps and optionals;
// integers refuse fractions, exponents and out-of-range values; float32 is
// rounded directly from the text; a wrong JSON kind is a type error wrapping
// ErrUnmarshalType ("json: cannot unmarshal string into Go value of type int";
// int and int64_t are both named Go's "int"). Bytes take Go's base64 errors
// ("illegal base64 data at input byte 4") and stay unchanged on error.
// Records are read by their ADL `Error FromJSON(const Value&, T&)`.
Error Decode(const Value& v, std::string& out);
Error Decode(const Value& v, bool& out);
Error Decode(const Value& v, int& out);
Error Decode(const Value& v, long& out);
Error Decode(const Value& v, long long& out);
Error Decode(const Value& v, unsigned& out);
Error Decode(const Value& v, unsigned long& out);
Error Decode(const Value& v, unsigned long long& out);
Error Decode(const Value& v, double& out);
Error Decode(const Value& v, float& out);
Error Decode(const Value& v, Bytes& out);
Error Decode(const Value& v, RawMessage& out);

// A type error in Go's form. Records use it for values their own rules refuse.
// `go_value` is "string", "number 1.5", ...; `go_type` is Go's type name.
Error TypeError(std::string_view go_value, std::string_view go_type);

// The decoder of a Go int64 member for DecodeObject's callback form: the int
// rules, with "int64" named in type errors. `out` must outlive the decoding.
std::function<Error(const Value&)> Int64(std::int64_t& out);

template <typename T>
Error Decode(const Value& v, std::vector<T>& out);
template <typename T>
Error Decode(const Value& v, std::map<std::string, T>& out);
template <typename T>
Error Decode(const Value& v, std::optional<T>& out);
template <typename T>
Error Decode(const Value& v, T& out)
  requires requires(T& t) { { FromJSON(v, t) } -> std::same_as<Error>; };

// One field of a record for DecodeObject: its JSON name and where to read it.
// A callback form takes the member's Value for custom rules.
class Field {
 public:
  template <typename T>
  Field(std::string_view name, T& target)
      : name_(name), target_(&target), decode_(&DecodeInto<T>) {}
  Field(std::string_view name, const std::function<Error(const Value&)>& fn)
      : name_(name), target_(const_cast<std::function<Error(const Value&)>*>(&fn)),
        decode_(&CallFn) {}

  std::string_view name() const { return name_; }
  Error Read(const Value& v) const { return decode_(v, target_); }

 private:
  template <typename T>
  static Error DecodeInto(const Value& v, void* p) {
    return Decode(v, *static_cast<T*>(p));
  }
  static Error CallFn(const Value& v, void* p);
  std::string_view name_;
  void* target_;
  Error (*decode_)(const Value&, void*);
};

// Reads an object into fields as Go decodes a struct: members in document
// order, each bound to the field of the exact name, else the first field whose
// name folds equal; unknown keys ignored; missing fields left as they are.
// A non-object is a type error naming `go_type`; `null` changes nothing. Type
// errors inside fields do not stop the others; the first one is returned, in
// Go's form "json: cannot unmarshal number into Go struct field
// Message.role of type string".
Error DecodeObject(const Value& v, std::string_view go_type,
                   std::initializer_list<Field> fields);

// Parses text and decodes it into out. Syntax errors come before type errors.
template <typename T>
Error Unmarshal(std::string text, T& out);

// ---------------------------------------------------------------------------
// Writing

struct WriterOptions {
  // Go's default: <, > and & written as \u003c, \u003e, \u0026.
  bool escape_html = true;
};

// Writes compact JSON into a string with Go's rules. The first failure (NaN,
// infinity, invalid raw JSON) is kept in error(); writing goes on so callers
// check once at the end. Not thread-safe; one Writer per output.
class Writer {
 public:
  explicit Writer(WriterOptions opts = {}) : opts_(opts) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next object member.
  void Key(std::string_view key);
  // The key of the next member already quoted with its colon, as Key would
  // write it ("\"role\":"): for a fixed key that needs no escaping under
  // any option, appended without being read.
  void QuotedKey(std::string_view quoted) {
    Sep();
    out_ += quoted;
    need_comma_ = false;
  }

  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  // Go's float64 text: shortest, exponent form below 1e-6 or from 1e21.
  void Float64(double f);
  // Go's float32 text: the shortest decimal that reads back as f.
  void Float32(float f);
  // A string; invalid UTF-8 bytes become \ufffd.
  void String(std::string_view s);
  // A byte string as standard base64 with padding.
  void Base64(std::string_view bytes);
  // Raw JSON text, validated and compacted (Go's RawMessage); empty writes null.
  void Raw(std::string_view text);
  // One value that a Writer with the same options wrote before (its str()),
  // appended as it is: nothing is checked, so it must come from a Writer
  // whose error() was empty.
  void Encoded(std::string_view json);
  // Room for `bytes` more of output, for a caller that knows what comes.
  void Reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  // A parsed value as Go writes what it decoded into `any`: object keys
  // sorted (a repeated key keeps its last value), numbers as float64.
  void Generic(const Value& v);
  // An nlohmann value: objects as Go maps (sorted keys), binary as base64.
  void Generic(const nlohmann::ordered_json& v);
  void Generic(const nlohmann::json& v);

  // Key(key) then the value by Write(*this, value).
  template <typename T>
  void Member(std::string_view key, const T& value);
  // Go's omitempty: skipped when IsEmpty(value).
  template <typename T>
  void MemberOmitEmpty(std::string_view key, const T& value);

  Error error() const { return err_; }
  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  const std::string& str() const& { return out_; }
  std::string&& str() && { return std::move(out_); }

 private:
  void Sep() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  WriterOptions opts_;
  std::string out_;
  bool need_comma_ = false;
  Error err_;
};

// Go's omitempty rule: false, 0, "", and empty containers are empty; an
// optional is empty when unset (Go's nil pointer). Records are never empty.
inline bool IsEmpty(const std::string& s) { return s.empty(); }
inline bool IsEmpty(std::string_view s) { return s.empty(); }
inline bool IsEmpty(const char* s) { return *s == '\0'; }
inline bool IsEmpty(const RawMessage& r) { return r.text.empty(); }
template <typename T>
  requires std::is_arithmetic_v<T>
bool IsEmpty(T v) { return v == T{}; }
template <typename T>
bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
template <typename K, typename V>
bool IsEmpty(const std::map<K, V>& m) { return m.empty(); }
template <typename T>
bool IsEmpty(const std::optional<T>& o) { return !o.has_value(); }

// Write(w, value): one overload per supported type. Records provide an ADL
// `void ToJSON(Writer&, const T&)`. std::map and std::unordered_map with
// string keys are written as Go maps (keys in ascending byte order).
inline void Write(Writer& w, const std::string& s) { w.String(s); }
inline void Write(Writer& w, std::string_view s) { w.String(s); }
inline void Write(Writer& w, const char* s) { w.String(s); }
inline void Write(Writer& w, bool b) { w.Bool(b); }
inline void Write(Writer& w, double f) { w.Float64(f); }
inline void Write(Writer& w, float f) { w.Float32(f); }
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void Write(Writer& w, T i) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(i));
  } else {
    w.Uint(static_cast<uint64_t>(i));
  }
}
void Write(Writer& w, const Bytes& b);
inline void Write(Writer& w, const RawMessage& r) { w.Raw(r.text); }
inline void Write(Writer& w, const Value& v) { w.Generic(v); }
inline void Write(Writer& w, const nlohmann::json& v) { w.Generic(v); }
inline void Write(Writer& w, const nlohmann::ordered_json& v) { w.Generic(v); }
template <typename T>
void Write(Writer& w, const std::optional<T>& o);
template <typename T>
void Write(Writer& w, const std::vector<T>& v);
template <typename T>
void Write(Writer& w, const std::map<std::string, T>& m);
template <typename T>
void Write(Writer& w, const std::unordered_map<std::string, T>& m);
template <typename T>
void Write(Writer& w, const T& record)
  requires requires(Writer& ww, const T& t) { ToJSON(ww, t); };

// The compact JSON of value (Go's json.Marshal). Errors wrap
// ErrUnsupportedValue ("json: unsupported value: NaN") or, for invalid raw
// JSON, ErrSyntax.
template <typename T>
Result<std::string> Marshal(const T& value, WriterOptions opts = {});

// Sorted-key canonical JSON of a document: what Go writes after decoding it
// into `any` (keys sorted, numbers through float64: 1.0 -> 1, 1e2 -> 100).
// Errors: syntax errors, or a number out of float64 range (type error).
Result<std::string> CanonicalJSON(std::string text);

// Go's compact rendering of a valid JSON text (json.Compact with HTML
// escaping when asked). Errors wrap ErrSyntax.
Result<std::string> Compact(std::string_view text, bool escape_html = true);

// ---------------------------------------------------------------------------
// Template definitions.

namespace detail {
// Go's type names of the scalar types, for type errors. A record may declare
// its own `std::string_view GoName(const T*)` next to FromJSON.
std::string_view GoName(const std::string*);
std::string_view GoName(const bool*);
std::string_view GoName(const int*);
std::string_view GoName(const long*);
std::string_view GoName(const long long*);
std::string_view GoName(const unsigned*);
std::string_view GoName(const unsigned long*);
std::string_view GoName(const unsigned long long*);
std::string_view GoName(const double*);
std::string_view GoName(const float*);
std::string_view GoName(const Bytes*);
std::string_view GoName(const RawMessage*);
template <typename T>
struct GoTypeNameOf {
  static std::string Get() {
    if constexpr (requires(const T* p) { GoName(p); }) {
      return std::string(GoName(static_cast<const T*>(nullptr)));
    } else {
      return "struct";
    }
  }
};
template <typename T>
struct GoTypeNameOf<std::vector<T>> {
  static std::string Get() { return "[]" + GoTypeNameOf<T>::Get(); }
};
template <typename T>
struct GoTypeNameOf<std::map<std::string, T>> {
  static std::string Get() { return "map[string]" + GoTypeNameOf<T>::Get(); }
};
template <typename T>
struct GoTypeNameOf<std::optional<T>> {
  static std::string Get() { return "*" + GoTypeNameOf<T>::Get(); }
};
}  // namespace detail

template <typename T>
Error Decode(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v.KindName(), detail::GoTypeNameOf<std::vector<T>>::Get());
  out.clear();
  out.reserve(v.items().size());
  Error first;
  for (const Value& item : v.items()) {
    out.emplace_back();
    Error err = Decode(item, out.back());
    if (err && !first) first = std::move(err);
  }
  return first;
}

template <typename T>
Error Decode(const Value& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) {
    return TypeError(v.KindName(), detail::GoTypeNameOf<std::map<std::string, T>>::Get());
  }
  Error first;
  for (const Value::Member& m : v.members()) {
    // As in Go, an element that fails to decode is still stored (as read so far).
    T elem{};
    Error err = Decode(m.value, elem);
    if (err && !first) first = std::move(err);
    out.insert_or_assign(m.key, std::move(elem));
  }
  return first;
}

template <typename T>
Error Decode(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return Decode(v, *out);
}

template <typename T>
Error Decode(const Value& v, T& out)
  requires requires(T& t) { { FromJSON(v, t) } -> std::same_as<Error>; }
{
  return FromJSON(v, out);
}

template <typename T>
Error Unmarshal(std::string text, T& out) {
  Result<Document> doc = Parse(std::move(text));
  if (!doc.ok()) return doc.error();
  return Decode(doc->root(), out);
}

template <typename T>
void Writer::Member(std::string_view key, const T& value) {
  Key(key);
  Write(*this, value);
}

template <typename T>
void Writer::MemberOmitEmpty(std::string_view key, const T& value) {
  if (IsEmpty(value)) return;
  Member(key, value);
}

template <typename T>
void Write(Writer& w, const std::optional<T>& o) {
  if (o) {
    Write(w, *o);
  } else {
    w.Null();
  }
}

template <typename T>
void Write(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& item : v) Write(w, item);
  w.EndArray();
}

template <typename T>
void Write(Writer& w, const std::map<std::string, T>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Member(k, v);
  w.EndObject();
}

template <typename T>
void Write(Writer& w, const std::unordered_map<std::string, T>& m) {
  std::vector<const typename std::unordered_map<std::string, T>::value_type*> sorted;
  sorted.reserve(m.size());
  for (const auto& kv : m) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (const auto* kv : sorted) w.Member(kv->first, kv->second);
  w.EndObject();
}

template <typename T>
void Write(Writer& w, const T& record)
  requires requires(Writer& ww, const T& t) { ToJSON(ww, t); }
{
  ToJSON(w, record);
}

template <typename T>
Result<std::string> Marshal(const T& value, WriterOptions opts) {
  Writer w(opts);
  Write(w, value);
  if (Error err = w.error()) return err;
  return std::move(w).str();
}

}  // namespace base::json
