// Typed content of a message: an ordered list drawn from four part kinds (text,
// image, file, reasoning), its queries and its tagged JSON form. Parts are plain
// values; a list holds them by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vantry/chat/provider_options.h"

namespace vantry::chat {

using PartType = std::string;
inline constexpr char PartTypeText[] = "text";
inline constexpr char PartTypeImage[] = "image";
inline constexpr char PartTypeFile[] = "file";
inline constexpr char PartTypeReasoning[] = "reasoning";

struct TextPart {
  std::string text{};
  PartType Type() const { return PartTypeText; }
};

// Content by reference (url) or inline (data with its media_type); exactly one
// of url and data is meant to be set.
struct ImagePart {
  std::string url{};
  std::vector<std::uint8_t> data{};
  std::string media_type{};
  ProviderOptions provider_metadata{};
  PartType Type() const { return PartTypeImage; }
};

struct FilePart {
  std::string url{};
  std::vector<std::uint8_t> data{};
  std::string media_type{};
  std::string name{};
  ProviderOptions provider_metadata{};
  PartType Type() const { return PartTypeFile; }
};

struct ReasoningPart {
  std::string text{};
  ProviderOptions provider_metadata{};
  PartType Type() const { return PartTypeReasoning; }
};

// One entry of a list: one of the four kinds, or std::monostate for a missing
// entry (a position that holds no part). No other kind can be a part.
using Part = std::variant<std::monostate, TextPart, ImagePart, FilePart, ReasoningPart>;

// The kind's type, or "" for a missing entry.
PartType TypeOf(const Part& part);

// A present list; an absent one is std::nullopt where the difference matters
// (Message::parts, Response::parts).
using Parts = std::vector<Part>;

// The texts of the TextParts in order, joined with no separator.
std::string Text(const Parts& parts);
std::string Text(const std::optional<Parts>& parts);

// True when some entry (a missing one included) is not a TextPart.
bool HasNonText(const Parts& parts);
bool HasNonText(const std::optional<Parts>& parts);

// The first malformed entry, as an error wrapping ErrInvalidPart that names its
// position; success for an empty list.
base::Error Validate(const Parts& parts);
base::Error Validate(const std::optional<Parts>& parts);

// The JSON form: null for an absent list, otherwise an array of objects, each
// tagged with its "type" first. A missing entry fails with
// "chat.Parts: marshal index N: chat: invalid part: nil part".
base::Result<std::string> MarshalParts(const std::optional<Parts>& parts);
// Writes the array of a present list into w; a failure is kept in w.error().
void WriteParts(base::json::Writer& w, const Parts& parts);

// The member "parts" of a record, left out when the list is absent or empty.
void WritePartsMember(base::json::Writer& w, const std::optional<Parts>& parts);

// Reads the JSON form; `out` is left unchanged on failure. null gives an
// absent list, an empty array a present empty one. Errors: "chat.Parts: ..."
// when the text is not an array, "chat.Parts: index N: ..." for a bad element
// (a missing or unknown "type" wraps ErrInvalidPart).
base::Error UnmarshalParts(std::string text, std::optional<Parts>& out);
base::Error ReadParts(const base::json::Value& v, std::optional<Parts>& out);

}  // namespace vantry::chat
