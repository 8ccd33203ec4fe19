// Secrets named indirectly: a SecretRef names an engine and a key that the
// engine resolves to the secret's value. Configuration records hold secrets
// only as such references.
#pragma once

#include <string>

namespace ostrel::secret {

// A reference to one secret; both empty means "no secret".
struct SecretRef {
  std::string engine{};  // "engine": the engine's registered name, compared exactly
  std::string key{};     // "key": handed to the engine

  bool operator==(const SecretRef&) const = default;
};

}  // namespace ostrel::secret
