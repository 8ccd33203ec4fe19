// The cohere adapter's reply and stream decoding; see adapter_fuzz.h.
#include "fuzz/adapter_fuzz.h"
#include "vantry/provider/cohere/cohere.h"

OSTREL_ADAPTER_FUZZ_TARGET(ostrel::fuzz::KeyedAdapter<vantry::provider::cohere::Config, vantry::provider::cohere::New>,
                           ostrel::fuzz::AdapterRequest())
