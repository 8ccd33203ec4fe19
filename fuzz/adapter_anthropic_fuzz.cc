// The anthropic adapter's reply and stream decoding; see adapter_fuzz.h.
#include "fuzz/adapter_fuzz.h"
#include "vantry/provider/anthropic/anthropic.h"

OSTREL_ADAPTER_FUZZ_TARGET(
    ostrel::fuzz::KeyedAdapter<vantry::provider::anthropic::Config, vantry::provider::anthropic::New>,
    ostrel::fuzz::AdapterRequest("claude-fuzz"))
