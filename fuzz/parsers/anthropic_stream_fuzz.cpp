#include "stream_fuzz.h"

// Any bytes as the body of a streamed Anthropic Messages reply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvane::fuzz::fuzz_event_stream(quorvane::agent::WireFormat::Anthropic, data, size);
    return 0;
}
