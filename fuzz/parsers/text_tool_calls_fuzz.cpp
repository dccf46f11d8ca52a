#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/text_tool_calls.h"
#include "core/utf8.h"
#include "fuzz_check.h"

using namespace quorvane;
using nlohmann::json;
using agent::ModelReply;

namespace {

// Markup is looked for in passes that must stay linear in the text whatever it holds. Each input
// is also read repeated to at least this many bytes, so that a scan that goes back over the text
// once per marker is quadratic in a size where it shows, and that read's processor time (not the
// wall clock, which a busy machine stretches) is held to a bound per byte: about three times
// what the heaviest linear texts cost with the sanitizers (1.4 µs a byte: deep JSON bodies),
// while a quadratic scan of 256 KiB of openers takes seconds.
constexpr size_t repeated_bytes = size_t{256} << 10;
constexpr double bound_base_ms = 50.0;
constexpr double bound_per_byte_ms = 0.004;

// The thread's processor time in user mode: the kernel's page faults for a growing heap are left
// out, as is any other thread's work.
double thread_user_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec) * 1e3 + double(usage.ru_utime.tv_usec) / 1e3;
}

double read_ms(std::string_view text) {
    const double start = thread_user_ms();
    const auto calls = agent::parse_text_tool_calls(text);
    const std::string before = agent::text_before_tool_calls(text);
    const double spent = thread_user_ms() - start;
    FUZZ_REQUIRE(before.size() <= text.size(), "the text before the calls is part of the text");
    (void)calls;
    return spent;
}

// A read past the bound twice running is reported as a timeout: the input and the time it took.
// Once can be the machine (a preempted core's caches); a quadratic scan is past it every time.
void require_linear_time(std::string_view text) {
    const double bound = bound_base_ms + bound_per_byte_ms * double(text.size());
    double spent = read_ms(text);
    if (spent > bound) spent = std::min(spent, read_ms(text));
    if (spent > bound) {
        std::fprintf(stderr, "timeout: reading %zu bytes of markup took %.1f ms of processor time, past %.1f ms\n",
                     text.size(), spent, bound);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The first trims load the Unicode tables, which would count against the first input's bound.
    (void)agent::parse_text_tool_calls("<tool_call name=\"warm\">\u00a0 {\"\u00e9\": 1} \u3000</tool_call>");
    return 0;
}

// Any bytes as a command-line model's reply: the calls found in it, the text before them and the
// reply a turn runs are whole, a UTF-8 reply gives calls that can be stored and sent (their JSON
// dumps), and the reading is linear in the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto calls = agent::parse_text_tool_calls(text);
    const bool utf8 = core::is_valid_utf8(text);
    for (const agent::TextToolCall& call : calls) {
        FUZZ_REQUIRE(!utf8 || core::is_valid_utf8(call.name), "a UTF-8 reply gives UTF-8 names");
        if (utf8) (void)call.input.dump();  // throws on a string that is not UTF-8
    }

    uint32_t counter = 0;
    Result<ModelReply> answered = agent::cli_text_to_tool_uses(counter, text);
    if (!answered) {
        FUZZ_REQUIRE(counter == 0, "a reply past its bounds takes no id");
        require_linear_time(text);
        return 0;
    }
    const ModelReply reply = std::move(answered).value();
    FUZZ_REQUIRE(counter == calls.size(), "the counter moves once per call");
    if (calls.empty()) {
        FUZZ_REQUIRE(reply.kind == ModelReply::Kind::Text && reply.text == text, "a reply without calls stays text");
    } else {
        FUZZ_REQUIRE(reply.kind == ModelReply::Kind::Blocks, "a reply with calls gives blocks");
        const bool text_block = reply.blocks.size() == calls.size() + 1;
        FUZZ_REQUIRE(text_block || reply.blocks.size() == calls.size(), "one block per call and at most one text");
        for (size_t i = 0; i < calls.size(); ++i) {
            const json& block = reply.blocks.at(i + (text_block ? 1 : 0));
            FUZZ_REQUIRE(block.value("type", "") == "tool_use" && block.value("id", "") == "cli_tool_" + std::to_string(i + 1),
                         "the calls are numbered in order");
        }
        if (utf8) (void)reply.blocks.dump();
    }

    require_linear_time(text);
    if (size > 0) {
        std::string repeated;
        repeated.reserve(repeated_bytes + size);
        while (repeated.size() < repeated_bytes) repeated += text;
        require_linear_time(repeated);
    }
    return 0;
}
