#include "vantry/provider/common/json_object.h"

namespace vantry::provider::common {

void ToJSON(base::json::Writer& w, const Object& o) {
  w.BeginObject();
  for (const auto& [key, value] : o.members_) {
    w.Key(key);
    ToJSON(w, value);
  }
  w.EndObject();
}

}  // namespace vantry::provider::common
