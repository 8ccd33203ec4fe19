// The task-run records a worker receives: the task-run request and reply
// (taskrun.Request, taskrun.Response) and the records inside them, the
// repository and task configuration (config.Repo, config.TaskConfig) and the
// task (store.Task), and the whole configuration tree a script hands back
// (config.Config), each decoded from the same text and round-tripped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/check.h"
#include "fuzz/round_trip.h"
#include "internal/config/config.h"
#include "internal/store/store.h"
#include "internal/taskrun/taskrun.h"

namespace json = base::json;

namespace {

// kEqual: also compare the records (taskrun.Request declares operator== but
// cannot instantiate it: agentexec.Provider has none).
template <typename T, bool kEqual = true>
void Check(const json::Document& doc, const char* what) {
  T decoded;
  (void)json::Decode(doc.root(), decoded);
  T again = ostrel::fuzz::CheckRoundTrip(decoded, what);
  if constexpr (kEqual) {
    FUZZ_CHECK(again == decoded, "{} changed on its round trip", what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  base::Result<json::Document> doc = json::Parse(std::string(ostrel::fuzz::Text(data, size)));
  if (!doc.ok()) return 0;
  Check<ostrel::config::Repo>(*doc, "config.Repo");
  Check<ostrel::config::TaskConfig>(*doc, "config.TaskConfig");
  Check<ostrel::config::Config>(*doc, "config.Config");
  Check<ostrel::store::Task>(*doc, "store.Task");
  Check<ostrel::taskrun::Request, false>(*doc, "taskrun.Request");
  Check<ostrel::taskrun::Response>(*doc, "taskrun.Response");
  return 0;
}
