// The task-run records a worker receives: the repository and task
// configuration (config.Repo, config.TaskConfig) and the task (store.Task),
// each decoded from the same text and round-tripped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/check.h"
#include "fuzz/round_trip.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace json = base::json;

namespace {

template <typename T>
void Check(const json::Document& doc, const char* what) {
  T decoded;
  (void)json::Decode(doc.root(), decoded);
  FUZZ_CHECK(ostrel::fuzz::CheckRoundTrip(decoded, what) == decoded, "{} changed on its round trip", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  base::Result<json::Document> doc = json::Parse(std::string(ostrel::fuzz::Text(data, size)));
  if (!doc.ok()) return 0;
  Check<ostrel::config::Repo>(*doc, "config.Repo");
  Check<ostrel::config::TaskConfig>(*doc, "config.TaskConfig");
  Check<ostrel::store::Task>(*doc, "store.Task");
  return 0;
}
