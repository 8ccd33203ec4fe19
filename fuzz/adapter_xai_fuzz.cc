// The xai adapter's reply and stream decoding; see adapter_fuzz.h.
#include "fuzz/adapter_fuzz.h"
#include "vantry/provider/xai/xai.h"

OSTREL_ADAPTER_FUZZ_TARGET(ostrel::fuzz::KeyedAdapter<vantry::provider::xai::Config, vantry::provider::xai::New>,
                           ostrel::fuzz::AdapterRequest())
