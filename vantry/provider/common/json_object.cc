/*
 * Keeps members in a sorted vector, so one binary search finds a key or the place where a new one
 * keeps the order, and writing is a plain walk.
 */
#include "vantry/provider/common/json_object.h"

#include <algorithm>

namespace vantry::provider::common {

namespace {

bool KeyLess(const std::pair<std::string, Any>& member, std::string_view key) { return member.first < key; }

}  // namespace

bool Object::Has(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess);
  return it != members_.end() && it->first == key;
}

// The reference holds only until the next insertion, which may move the members.
Any& Object::Slot(std::string_view key) {
  if (members_.capacity() == 0) members_.reserve(12);
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess);
  if (it != members_.end() && it->first == key) return it->second;
  // With "a" and "c" held, the search for "b" stops at "c", and "b" goes in before it.
  return members_.emplace(it, std::string(key), Any())->second;
}

void ToJSON(base::json::Writer& w, const Object& o) {
  w.BeginObject();
  for (const auto& [key, value] : o.members_) {
    w.Key(key);
    ToJSON(w, value);
  }
  w.EndObject();
}

}  // namespace vantry::provider::common
