// The perplexity adapter's reply and stream decoding; see adapter_fuzz.h.
#include "fuzz/adapter_fuzz.h"
#include "vantry/provider/perplexity/perplexity.h"

OSTREL_ADAPTER_FUZZ_TARGET(
    ostrel::fuzz::KeyedAdapter<vantry::provider::perplexity::Config, vantry::provider::perplexity::New>,
    ostrel::fuzz::AdapterRequest())
