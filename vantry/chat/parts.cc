#include "vantry/chat/parts.h"

#include <utility>

#include "base/text.h"
#include "vantry/chat/errors.h"

namespace vantry::chat {
namespace {

void WriteKind(base::json::Writer& w, const TextPart& p) { w.Member("text", p.text); }
void WriteKind(base::json::Writer& w, const ImagePart& p) {
  w.MemberOmitEmpty("url", p.url);
  w.MemberOmitEmpty("data", p.data);
  w.MemberOmitEmpty("media_type", p.media_type);
  w.MemberOmitEmpty("provider_metadata", p.provider_metadata);
}
void WriteKind(base::json::Writer& w, const FilePart& p) {
  w.MemberOmitEmpty("url", p.url);
  w.MemberOmitEmpty("data", p.data);
  w.MemberOmitEmpty("media_type", p.media_type);
  w.MemberOmitEmpty("name", p.name);
  w.MemberOmitEmpty("provider_metadata", p.provider_metadata);
}
void WriteKind(base::json::Writer& w, const ReasoningPart& p) {
  w.Member("text", p.text);
  w.MemberOmitEmpty("provider_metadata", p.provider_metadata);
}

base::Error ReadKind(const base::json::Value& v, TextPart& p) {
  return base::json::DecodeObject(v, "TextPart", {{"text", p.text}});
}
base::Error ReadKind(const base::json::Value& v, ImagePart& p) {
  return base::json::DecodeObject(v, "ImagePart",
                                  {{"url", p.url},
                                   {"data", p.data},
                                   {"media_type", p.media_type},
                                   {"provider_metadata", p.provider_metadata}});
}
base::Error ReadKind(const base::json::Value& v, FilePart& p) {
  return base::json::DecodeObject(v, "FilePart",
                                  {{"url", p.url},
                                   {"data", p.data},
                                   {"media_type", p.media_type},
                                   {"name", p.name},
                                   {"provider_metadata", p.provider_metadata}});
}
base::Error ReadKind(const base::json::Value& v, ReasoningPart& p) {
  return base::json::DecodeObject(v, "ReasoningPart",
                                  {{"text", p.text}, {"provider_metadata", p.provider_metadata}});
}

template <typename K>
base::Result<Part> ReadAs(const base::json::Value& v) {
  K kind;
  if (base::Error err = ReadKind(v, kind)) return err;
  return Part(std::move(kind));
}

base::Result<Part> unmarshalPart(const base::json::Value& v) {
  std::string type;
  base::Error err = base::json::DecodeObject(v, "chat.partEnvelope", {{"type", type}});
  if (err) return err;
  if (type.empty()) return base::Errorf("{}: missing \"type\" discriminator", base::W{ErrInvalidPart});
  if (type == PartTypeText) return ReadAs<TextPart>(v);
  if (type == PartTypeImage) return ReadAs<ImagePart>(v);
  if (type == PartTypeFile) return ReadAs<FilePart>(v);
  if (type == PartTypeReasoning) return ReadAs<ReasoningPart>(v);
  return base::Errorf("{}: unknown part type {}", base::W{ErrInvalidPart}, base::Quote(type));
}

// Checks one inline-or-referenced media part; `what` is "image" or "file".
template <typename P>
base::Error ValidateMedia(const P& p, const char* what, std::size_t i) {
  if (p.url.empty() && p.data.empty()) {
    return base::Errorf("{}: {} part {} has neither URL nor Data", base::W{ErrInvalidPart}, what, i);
  }
  if (!p.url.empty() && !p.data.empty()) {
    return base::Errorf("{}: {} part {} has both URL and Data", base::W{ErrInvalidPart}, what, i);
  }
  if (!p.data.empty() && p.media_type.empty()) {
    return base::Errorf("{}: {} part {} inline data missing MediaType", base::W{ErrInvalidPart}, what, i);
  }
  return {};
}

}  // namespace

PartType TypeOf(const Part& part) {
  return std::visit(
      [](const auto& p) -> PartType {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return {};
        } else {
          return p.Type();
        }
      },
      part);
}

std::string Text(const Parts& parts) {
  std::string out;
  for (const Part& p : parts) {
    if (const auto* t = std::get_if<TextPart>(&p)) out += t->text;
  }
  return out;
}
std::string Text(const std::optional<Parts>& parts) { return parts ? Text(*parts) : std::string(); }

bool HasNonText(const Parts& parts) {
  for (const Part& p : parts) {
    if (!std::holds_alternative<TextPart>(p)) return true;
  }
  return false;
}
bool HasNonText(const std::optional<Parts>& parts) { return parts && HasNonText(*parts); }

base::Error Validate(const Parts& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    base::Error err;
    if (const auto* img = std::get_if<ImagePart>(&p)) {
      err = ValidateMedia(*img, "image", i);
    } else if (const auto* file = std::get_if<FilePart>(&p)) {
      err = ValidateMedia(*file, "file", i);
    } else if (std::holds_alternative<std::monostate>(p)) {
      err = base::Errorf("{}: unknown part kind at index {} (<nil>)", base::W{ErrInvalidPart}, i);
    }
    if (err) return err;
  }
  return {};
}
base::Error Validate(const std::optional<Parts>& parts) { return parts ? Validate(*parts) : base::Error(); }

void WriteParts(base::json::Writer& w, const Parts& parts) {
  w.BeginArray();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    if (std::holds_alternative<std::monostate>(p)) {
      base::Error nil = base::Errorf("{}: nil part", base::W{ErrInvalidPart});
      w.Fail(base::Errorf("chat.Parts: marshal index {}: {}", i, base::W{nil}));
      w.Null();
      continue;
    }
    w.BeginObject();
    std::visit(
        [&w](const auto& kind) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(kind)>, std::monostate>) {
            w.Member("type", kind.Type());
            WriteKind(w, kind);
          }
        },
        p);
    w.EndObject();
  }
  w.EndArray();
}

void WritePartsMember(base::json::Writer& w, const std::optional<Parts>& parts) {
  if (!parts || parts->empty()) return;
  w.Key("parts");
  WriteParts(w, *parts);
}

base::Result<std::string> MarshalParts(const std::optional<Parts>& parts) {
  base::json::Writer w;
  if (parts) {
    WriteParts(w, *parts);
  } else {
    w.Null();
  }
  if (base::Error err = w.error()) return err;
  return std::move(w).str();
}

base::Error ReadParts(const base::json::Value& v, std::optional<Parts>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) {
    return base::Errorf("chat.Parts: {}", base::W{base::json::TypeError(v.KindName(), "[]json.RawMessage")});
  }
  Parts parts;
  parts.reserve(v.items().size());
  for (std::size_t i = 0; i < v.items().size(); ++i) {
    base::Result<Part> part = unmarshalPart(v.items()[i]);
    if (!part.ok()) return base::Errorf("chat.Parts: index {}: {}", i, base::W{part.error()});
    parts.push_back(std::move(*part));
  }
  out = std::move(parts);
  return {};
}

base::Error UnmarshalParts(std::string text, std::optional<Parts>& out) {
  base::Result<base::json::Document> doc = base::json::Parse(std::move(text));
  if (!doc.ok()) return base::Errorf("chat.Parts: {}", base::W{doc.error()});
  return ReadParts(doc->root(), out);
}

}  // namespace vantry::chat
