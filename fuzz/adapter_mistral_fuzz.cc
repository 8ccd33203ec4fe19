// The mistral adapter's reply and stream decoding; see adapter_fuzz.h.
#include "fuzz/adapter_fuzz.h"
#include "vantry/provider/mistral/mistral.h"

OSTREL_ADAPTER_FUZZ_TARGET(
    ostrel::fuzz::KeyedAdapter<vantry::provider::mistral::Config, vantry::provider::mistral::New>,
    ostrel::fuzz::AdapterRequest())
