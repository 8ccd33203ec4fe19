// The groq adapter's reply and stream decoding; see adapter_fuzz.h.
#include "fuzz/adapter_fuzz.h"
#include "vantry/provider/groq/groq.h"

OSTREL_ADAPTER_FUZZ_TARGET(ostrel::fuzz::KeyedAdapter<vantry::provider::groq::Config, vantry::provider::groq::New>,
                           ostrel::fuzz::AdapterRequest())
