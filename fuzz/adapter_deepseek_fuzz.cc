// The deepseek adapter's reply and stream decoding; see adapter_fuzz.h.
#include "fuzz/adapter_fuzz.h"
#include "vantry/provider/deepseek/deepseek.h"

OSTREL_ADAPTER_FUZZ_TARGET(
    ostrel::fuzz::KeyedAdapter<vantry::provider::deepseek::Config, vantry::provider::deepseek::New>,
    ostrel::fuzz::AdapterRequest())
