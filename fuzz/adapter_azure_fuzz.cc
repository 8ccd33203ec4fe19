// The azure adapter's reply and stream decoding; see adapter_fuzz.h.
#include "fuzz/adapter_fuzz.h"
#include "vantry/provider/azure/azure.h"

namespace {

// Stands in for KeyedAdapter, which sets base_url, whereas this Config takes the URL as endpoint,
// along with a deployment name.
std::unique_ptr<vantry::chat::Provider> Make(const std::string& url, const std::string& key,
                                             const base::HttpClient& client) {
  auto p = vantry::provider::azure::New(
      {.api_key = key, .endpoint = url, .deployment = "fuzz-deployment", .http_client = client});
  // Null trips the FUZZ_CHECK in AdapterHarness's constructor, before any input is run.
  if (!p.ok()) return nullptr;
  return std::move(*p);
}

}  // namespace

OSTREL_ADAPTER_FUZZ_TARGET(Make, ostrel::fuzz::AdapterRequest())
