// The gemini adapter's reply and stream decoding; see adapter_fuzz.h.
#include "fuzz/adapter_fuzz.h"
#include "vantry/provider/gemini/gemini.h"

OSTREL_ADAPTER_FUZZ_TARGET(ostrel::fuzz::KeyedAdapter<vantry::provider::gemini::Config, vantry::provider::gemini::New>,
                           ostrel::fuzz::AdapterRequest("gemini-fuzz"), {.chunks_after_done = true})
