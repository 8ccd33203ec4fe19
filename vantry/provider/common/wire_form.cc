/*
 * Decides whether two messages are equal enough for a kept encoding of one to serve for the other.
 * SameTurn compares the plain members first, then the parts pairwise in order through SamePart.
 */
#include "vantry/provider/common/wire_form.h"

#include <algorithm>
#include <variant>

namespace vantry::provider::common {
namespace {

bool SamePart(const chat::Part& a, const chat::Part& b) {
  // Once the indexes agree, std::get on b below can't throw.
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<chat::TextPart>(&a)) return x->text == std::get<chat::TextPart>(b).text;
  if (const auto* x = std::get_if<chat::ReasoningPart>(&a)) {
    const auto& y = std::get<chat::ReasoningPart>(b);
    return x->text == y.text && x->provider_metadata == y.provider_metadata;
  }
  if (const auto* x = std::get_if<chat::ImagePart>(&a)) {
    const auto& y = std::get<chat::ImagePart>(b);
    return x->url == y.url && x->data == y.data && x->media_type == y.media_type &&
           x->provider_metadata == y.provider_metadata;
  }
  if (const auto* x = std::get_if<chat::FilePart>(&a)) {
    const auto& y = std::get<chat::FilePart>(b);
    return x->url == y.url && x->data == y.data && x->media_type == y.media_type && x->name == y.name &&
           x->provider_metadata == y.provider_metadata;
  }
  return true;  // two missing entries
}

}  // namespace

bool SameTurn(const chat::Message& a, const chat::Message& b) {
  // An absent parts list differs from an empty one. A member left out of this comparison could
  // change without the old encoding being dropped.
  if (a.role != b.role || a.content != b.content || a.name != b.name || a.tool_call_id != b.tool_call_id ||
      a.tool_calls != b.tool_calls || a.parts.has_value() != b.parts.has_value()) {
    return false;
  }
  // Given both end iterators, std::equal also returns false when the lengths differ.
  return !a.parts || std::equal(a.parts->begin(), a.parts->end(), b.parts->begin(), b.parts->end(), SamePart);
}

}  // namespace vantry::provider::common
