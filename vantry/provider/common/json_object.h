// JSON values assembled at run time for request bodies: any value to be
// written later, and an object whose members are written in ascending order
// of their names, as Go writes a map.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vantry::provider::common {

// Any JSON value to be written later by base::json::Write (a record, a list, a
// text, an Object, ...). Cheap to move; copies share nothing mutable.
class Any {
 public:
  Any() = default;
  template <typename T>
  static Any Of(T value) {
    Any a;
    a.write_ = [v = std::move(value)](base::json::Writer& w) { base::json::Write(w, v); };
    return a;
  }
  friend void ToJSON(base::json::Writer& w, const Any& a) {
    if (a.write_) {
      a.write_(w);
    } else {
      w.Null();
    }
  }

 private:
  std::function<void(base::json::Writer&)> write_;
};

// A JSON object assembled member by member and written with its member names in
// ascending byte order, as Go writes a map. A later Set of the same key replaces
// the earlier value. Values are written by base::json::Write when the object is
// encoded, so an invalid raw member or a NaN fails the encoding, not the Set.
class Object {
 public:
  template <typename T>
  void Set(std::string_view key, T value) {
    Any any = Any::Of(std::move(value));
    Slot(key) = std::move(any);
  }
  // Embeds a JSON text as it is (validated and compacted when written).
  void SetRaw(std::string_view key, std::string json_text) {
    Set(key, base::json::RawMessage{std::move(json_text)});
  }
  bool Has(std::string_view key) const;
  bool empty() const { return members_.empty(); }

  friend void ToJSON(base::json::Writer& w, const Object& o);

 private:
  // The value of `key`, a new null member in its place when there is none.
  Any& Slot(std::string_view key);

  // Kept in ascending order of their names: a body has a few members, which
  // one list holds without a node for each.
  std::vector<std::pair<std::string, Any>> members_;
};

}  // namespace vantry::provider::common
