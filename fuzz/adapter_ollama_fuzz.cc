// The ollama adapter's reply and stream decoding; see adapter_fuzz.h.
#include "fuzz/adapter_fuzz.h"
#include "vantry/provider/ollama/ollama.h"

namespace {

std::unique_ptr<vantry::chat::Provider> Make(const std::string& url, const std::string& /*key*/,
                                             const base::HttpClient& client) {
  return vantry::provider::ollama::New({.base_url = url, .http_client = client});
}

}  // namespace

OSTREL_ADAPTER_FUZZ_TARGET(Make, ostrel::fuzz::AdapterRequest(), {.keyed = false})
