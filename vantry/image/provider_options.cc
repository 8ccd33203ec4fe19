#include "vantry/image/provider_options.h"

namespace vantry::image::internal {

base::Error MarshalError(const std::string& type_name, const base::Error& err) {
  return base::Errorf("image.ProviderOptionsFor[{}]: marshal: {}", type_name, base::W{err});
}

base::Error UnmarshalError(const std::string& type_name, const base::Error& err) {
  return base::Errorf("image.ProviderOptionsFor[{}]: unmarshal: {}", type_name, base::W{err});
}

}  // namespace vantry::image::internal
