// The openai adapter's Responses API (taken for a reasoning model with
// tools): its reply and stream decoding; see adapter_fuzz.h.
#include "fuzz/adapter_fuzz.h"
#include "vantry/provider/openai/openai.h"

OSTREL_ADAPTER_FUZZ_TARGET(ostrel::fuzz::KeyedAdapter<vantry::provider::openai::Config, vantry::provider::openai::New>,
                           ostrel::fuzz::AdapterRequest("gpt-5.5"))
