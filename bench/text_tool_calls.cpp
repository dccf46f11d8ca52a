// What finding the tool calls in a command-line model's reply costs, against the least a reader
// of the four forms does: four plain `find` scans, one per opening marker, counting them.
//
// Texts: a 64 KiB reply of prose with twenty calls in the four forms, and two adversarial texts
// (100,000 "<call" openers without a closer; 100,000 "<tool_call" openers sharing one closer).
// Target: ours within 5 times the reference on each; a quadratic scan is thousands of times slower.
//
// The claude line path: 20,000 lines of claude's stream-json output (text deltas, with the other
// events of a reply among them) read through read_cli_line, the text gathered and pushed to an
// output and the other events handed to the Anthropic decoder, against splitting the same lines
// and parsing each with nlohmann::json. Target: at most 1.5 times the reference.
// Both alternate in one run, so the machine's load falls on both alike; the figures are medians.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/anthropic_stream.h"
#include "agent/cli_backend.h"
#include "agent/text_tool_calls.h"
#include "bench_stats.h"
#include "host/agent_handle.h"

namespace {

using namespace quorvane;

constexpr int rounds = 41;
constexpr double parse_target = 5.0;
constexpr int claude_lines = 20'000;
constexpr double line_target = 1.5;

std::string repeated(std::string_view piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Prose as a model writes it, with twenty calls spread through it, five of each form.
std::string reply_with_calls() {
    const std::string prose =
        "I looked at the mod's main loop and the score is drawn before the board, so it ends up under the "
        "tiles; moving the call after the board draw fixes that. ";
    const std::string calls[] = {
        "<tool_call name=\"read_file\">{\"path\": \"src/main.ts\"}</tool_call>",
        "<tool_call><tool_name>edit_file</tool_name><tool_input>{\"path\": \"src/main.ts\", \"old\": \"a\", "
        "\"new\": \"b\"}</tool_input></tool_call>",
        "<invoke name=\"grep\"><parameter name=\"pattern\">drawScore</parameter><parameter name=\"path\">src"
        "</parameter></invoke>",
        "<call name=\"build_and_test\">{\"entry_file\": \"src/main.ts\"}</call>",
    };
    std::string text;
    const size_t target_bytes = 64 * 1024;
    const size_t slot = target_bytes / 20;
    for (int i = 0; i < 20; ++i) {
        while (text.size() < slot * static_cast<size_t>(i + 1) - 200) text += prose;
        text += calls[i % 4];
    }
    while (text.size() < target_bytes) text += prose;
    return text;
}

size_t reference_scans(std::string_view text) {
    size_t found = 0;
    for (std::string_view marker : {"<tool_call", "<tool_call>", "<invoke", "<call"})
        for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) ++found;
    return found;
}

size_t ours(std::string_view text) {
    return agent::parse_text_tool_calls(text).size() + agent::text_before_tool_calls(text).size();
}

void measure(const char* name, const std::string& text) {
    std::vector<double> mine, reference;
    size_t sink = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        sink += ours(text);
        mine.push_back(bench::ms_since(start));
        start = std::chrono::steady_clock::now();
        sink += reference_scans(text);
        reference.push_back(bench::ms_since(start));
    }
    const double a = bench::median(mine), b = bench::median(reference);
    std::printf("%-44s %7.1f KiB  ours %8.3f ms  reference %8.3f ms  ratio %.2f (target <= %.1f) %s  [%zu]\n", name,
                text.size() / 1024.0, a, b, a / b, parse_target, a / b <= parse_target ? "ok" : "OVER", sink % 10);
}

std::string claude_transcript() {
    using nlohmann::json;
    auto event_line = [](const json& event) {
        return json({{"type", "stream_event"}, {"event", event}, {"session_id", "5f0c2a4e-claude-session"}}).dump() + "\n";
    };
    std::string text = json({{"type", "system"}, {"subtype", "init"}, {"session_id", "5f0c2a4e-claude-session"}}).dump() + "\n";
    for (int i = 0; i < claude_lines; ++i) {
        if (i % 500 == 0) {
            text += event_line({{"type", "content_block_start"}, {"index", i / 500}, {"content_block", {{"type", "text"}, {"text", ""}}}});
            continue;
        }
        if (i % 500 == 499) {
            text += event_line({{"type", "content_block_stop"}, {"index", i / 500}});
            continue;
        }
        text += event_line({{"type", "content_block_delta"},
                            {"index", i / 500},
                            {"delta", {{"type", "text_delta"}, {"text", " word" + std::to_string(i % 97) + " é"}}}});
    }
    text += json({{"type", "result"}, {"is_error", false}, {"result", "…"}, {"session_id", "5f0c2a4e-claude-session"}}).dump() + "\n";
    return text;
}

template <typename Each>
void each_line(std::string_view text, Each each) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
        each(text.substr(start, end - start));
}

size_t our_lines(std::string_view text) {
    host::AgentOutput output;
    agent::AnthropicStreamState stream;
    std::string gathered;
    each_line(text, [&](std::string_view line) {
        agent::CliLineEvents events = agent::read_cli_line(agent::CliProgram::Claude, line);
        if (events.text) {
            gathered += *events.text;
            output.append(std::move(*events.text));
        }
        if (events.stream_event) agent::handle_stream_event(stream, *events.stream_event, output);
    });
    return gathered.size() + host::drain_concat_strings(output).size();
}

size_t reference_lines(std::string_view text) {
    size_t parsed = 0;
    each_line(text, [&](std::string_view line) {
        nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        parsed += value.is_discarded() ? 0 : 1;
    });
    return parsed;
}

void measure_lines() {
    const std::string text = claude_transcript();
    std::vector<double> mine, reference;
    size_t sink = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        sink += our_lines(text);
        mine.push_back(bench::ms_since(start));
        start = std::chrono::steady_clock::now();
        sink += reference_lines(text);
        reference.push_back(bench::ms_since(start));
    }
    const double a = bench::median(mine), b = bench::median(reference);
    std::printf("claude line path, %d lines, %.1f MiB        ours %8.3f ms  reference %8.3f ms  ratio %.2f (target <= %.1f) %s  [%zu]\n",
                claude_lines, text.size() / 1048576.0, a, b, a / b, line_target, a / b <= line_target ? "ok" : "OVER",
                sink % 10);
}

}  // namespace

int main() {
    const std::string reply = reply_with_calls();
    std::printf("calls found in the reply: %zu\n", agent::parse_text_tool_calls(reply).size());
    measure("64 KiB reply, twenty calls", reply);
    measure("100,000 unclosed <call openers", repeated("<call name=\"x\">", 100'000));
    measure("100,000 <tool_call openers, one closer", repeated("<tool_call name=\"x\">", 100'000) + "</tool_call>");
    measure_lines();
    return 0;
}
