#include <cstdint>
#include <string>
#include <string_view>

#include "agent/anthropic_stream.h"
#include "agent/cli_backend.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "host/agent_handle.h"

using namespace quorvane;
using agent::CliLineEvents;
using agent::CliProgram;

namespace {

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// What one line may give: a skipped line gives nothing else, a session id could never be read as
// an option or break a command line, the text is UTF-8, and only claude and codex end or fail a
// call, each naming itself.
void check_line(CliProgram program, std::string_view line, const CliLineEvents& events) {
    if (events.skipped) {
        FUZZ_REQUIRE(!events.text && !events.stream_event && !events.session_id && !events.stop && !events.failure,
                     "a skipped line gives nothing");
    }
    if (events.session_id) {
        const std::string& id = *events.session_id;
        FUZZ_REQUIRE(!id.empty() && id.front() != '-', "a session id never reads as an option");
        for (char c : id) FUZZ_REQUIRE(!is_control(c), "a session id holds no control character");
    }
    if (events.text) FUZZ_REQUIRE(core::is_valid_utf8(*events.text), "the text shown is UTF-8");
    if (program == CliProgram::Gemini) {
        const bool utf8 = core::is_valid_utf8(line);
        FUZZ_REQUIRE(utf8 ? events.text == std::string(line) : events.skipped, "gemini's lines are its text as they are");
        FUZZ_REQUIRE(!events.stop && !events.failure && !events.session_id && !events.stream_event,
                     "a gemini line only gives text");
        return;
    }
    if (events.failure) {
        const std::string_view prefix = program == CliProgram::Claude ? "claude CLI: " : "codex CLI: ";
        FUZZ_REQUIRE(events.failure->starts_with(prefix), "a failure names its program");
        FUZZ_REQUIRE(core::is_valid_utf8(*events.failure), "a failure is UTF-8");
    }
    if (events.stream_event) FUZZ_REQUIRE(program == CliProgram::Claude, "only claude's lines hold stream events");
}

}  // namespace

// Any bytes as a program's stdout, one line per "\n" (a "\r" before it dropped), read as claude's,
// codex's and gemini's lines. Each line's events hold together, and claude's stream events go
// through the Anthropic decoder to a reply that can be stored and sent, as a call reads them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view out(reinterpret_cast<const char*>(data), size);
    for (CliProgram program : {CliProgram::Claude, CliProgram::Codex, CliProgram::Gemini}) {
        host::AgentOutput output;
        agent::AnthropicStreamState stream;
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            if (end == std::string_view::npos) end = out.size();
            std::string_view line = out.substr(start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            start = end + 1;
            CliLineEvents events = agent::read_cli_line(program, line);
            check_line(program, line, events);
            if (events.stream_event) agent::handle_stream_event(stream, *events.stream_event, output);
            if (events.stop || events.failure) break;
        }
        if (program == CliProgram::Claude) {
            const agent::ModelReply reply = agent::finish_stream(std::move(stream));
            (void)reply.blocks.dump();  // throws on a string that is not UTF-8
        }
        (void)host::drain_concat_strings(output);
    }
    return 0;
}
