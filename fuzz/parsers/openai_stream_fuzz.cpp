#include "stream_fuzz.h"

// Any bytes as the body of a streamed OpenAI-compatible chat-completions reply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvane::fuzz::fuzz_event_stream(quorvane::agent::WireFormat::OpenAi, data, size);
    return 0;
}
