// What reading a streamed model reply costs against the least any reader of it costs.
//
// Decoding: a 20,000-event stream of each format, fed in 4 KiB pieces, through the agent's
// decoder (line splitting, UTF-8 checks, the format's decoder, every text pushed to the output)
// against a reference that only splits at '\n' with find and parses each data line with
// nlohmann::json. Target: ours at most 1.25 times the reference.
//
// A whole call: call_api_streaming of the same streams from a local server over loopback,
// against the buffered HttpClient::send of the same request followed by the reference decode.
// Target: ours at most 1.3 times the reference. Both alternate in one run, so the machine's
// load falls on both alike; the figures are medians.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/http_backend.h"
#include "bench_stats.h"
#include "core/log.h"
#include "host/http_test_server.h"
#include "support/test_support.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using nlohmann::json;

// Counts loop turns, not data lines. The Anthropic stream writes three events on each of its 20
// tool turns, so it holds 19,980 text deltas, 60 tool events and 3 message events.
constexpr int event_count = 20'000;
constexpr size_t piece_bytes = 4096;
constexpr int decode_rounds = 31;
constexpr int call_rounds = 9;
constexpr double decode_target = 1.25;
constexpr double call_target = 1.3;

// dump() without an indent stays on one line and escapes newlines inside strings, so the text of
// an event can't break the framing. The blank line ends the event.
std::string data_line(const json& event) { return "data: " + event.dump() + "\n\n"; }

// Mostly short text deltas, as a model writes prose, with a tool call every thousand events.
std::string anthropic_stream() {
    std::string body = "event: message_start\n" + data_line({{"type", "message_start"}, {"message", {{"id", "msg"}}}});
    for (int i = 0; i < event_count; ++i) {
        // True for i = 999, 1999, up to 19999: 20 tool calls, the last of them on the final turn.
        if (i % 1000 == 999) {
            body += data_line({{"type", "content_block_start"},
                               {"content_block", {{"type", "tool_use"}, {"id", "t" + std::to_string(i)}, {"name", "read_file"}}}});
            body += data_line({{"type", "content_block_delta"},
                               {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"path": "main.ts"})"}}}});
            body += data_line({{"type", "content_block_stop"}});
            continue;
        }
        body += "event: content_block_delta\n";
        // dump() leaves "é" as two raw UTF-8 bytes, so the decoder's UTF-8 check meets multi-byte
        // text in each text delta, not plain ASCII.
        body += data_line({{"type", "content_block_delta"},
                           {"index", 0},
                           {"delta", {{"type", "text_delta"}, {"text", " word" + std::to_string(i % 97) + " é"}}}});
    }
    body += data_line({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}});
    body += data_line({{"type", "message_stop"}});
    return body;
}

std::string openai_stream() {
    std::string body;
    for (int i = 0; i < event_count; ++i) {
        json delta = {{"content", " word" + std::to_string(i % 97) + " é"}};
        // The tool call replaces the text of this turn. i / 1000 numbers the calls 0 to 19 (999
        // gives 0, 1999 gives 1), so each has an index of its own. The extra braces make a
        // one-element array: nlohmann reads a list as an object only if its elements are all
        // string-and-value pairs.
        if (i % 1000 == 999)
            delta = {{"tool_calls",
                      {{{"index", i / 1000}, {"id", "c" + std::to_string(i)},
                        {"function", {{"name", "read_file"}, {"arguments", R"({"path": "main.ts"})"}}}}}}};
        body += data_line({{"id", "chatcmpl"}, {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}});
    }
    // The reason to finish comes in a chunk of its own with an empty delta; the chunks before it
    // carry null there.
    body += data_line({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}});
    body += "data: [DONE]\n\n";
    return body;
}

// The least a reader does: split at '\n', parse each data line.
size_t reference_decode(const std::string& body) {
    size_t parsed = 0;
    size_t start = 0;
    // The step sits in the for header so that continue also moves past the line. Text after the
    // last '\n' would be ignored, but both streams end in a blank line, so nothing is lost.
    for (size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(body.data() + start, end - start);
        // Drops blank lines, "event:" lines and the end marker, which isn't JSON.
        if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
        // 6 is the length of "data: ". The false turns exceptions off: bad JSON comes back as a
        // discarded value and isn't counted.
        json value = json::parse(line.substr(6), nullptr, false);
        parsed += value.is_discarded() ? 0 : 1;
    }
    return parsed;
}

// Gives the number of blocks plus the bytes of text, so 0 means an error or an empty reply;
// measure reports that as a decode that gave nothing.
size_t our_decode(agent::WireFormat format, const std::string& body) {
    host::AgentOutput output;
    std::atomic<bool> cancel = false;
    agent::ModelReplyStream stream(format, output, cancel);
    stream.reader().on_status(200);
    // Pieces ignore line and character boundaries, so a cut may fall inside an event or between
    // the two bytes of "é". substr shortens the last piece to what is left.
    for (size_t at = 0; at < body.size(); at += piece_bytes)
        stream.reader().on_body(std::string_view(body).substr(at, piece_bytes));
    auto reply = stream.finish(host::StreamEnd::Complete);
    return reply.ok() ? reply->blocks.size() + reply->text.size() : 0;
}

// Tells the server what to answer next: the whole body as a single part. measure calls this before
// each timed request, outside the clock. A failure ends the program, since the timings after it
// would mean nothing.
void script(host::HttpClient& client, const test::TestServer& server, const std::string& body) {
    const json reply = {{"status", 200}, {"framing", "length"}, {"parts", {{{"data", body}}}}};
    host::HttpRequest request{host::HttpMethod::Post, server.url("/script"), {}, {}};
    const std::string text = json::array({reply}).dump();
    request.body.assign(text.begin(), text.end());
    if (auto sent = client.send(request, {1 << 20, 30s}); !sent.ok() || sent->status != 200) {
        std::fprintf(stderr, "scripting the server failed\n");
        std::exit(1);
    }
}

struct Figures {
    double decode_ours = 0, decode_reference = 0, call_ours = 0, call_reference = 0;
};

// Times the decoders alone first, then whole calls, each pair in turns. All times are in
// milliseconds.
Figures measure(agent::WireFormat format, const std::string& body, const test::TestServer& server) {
    std::vector<double> ours, reference;
    for (int i = 0; i < decode_rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        const size_t a = our_decode(format, body);
        ours.push_back(bench::ms_since(start));
        start = std::chrono::steady_clock::now();
        const size_t b = reference_decode(body);
        reference.push_back(bench::ms_since(start));
        // Checked after both clocks are read, so the message is never part of a timing.
        if (a == 0 || b == 0) std::fprintf(stderr, "a decode gave nothing\n");
    }
    // Fills only the two decode medians; the call figures stay 0 until the end.
    Figures figures{bench::median(ours), bench::median(reference)};

    // Declared before state so that it is destroyed after it.
    test::TempDir dir;
    agent::AgentConfig config;
    // Only the custom provider takes the server's address here; for Anthropic it goes in through
    // state.endpoints below.
    config.provider = {format == agent::WireFormat::Anthropic ? agent::ProviderKind::Anthropic : agent::ProviderKind::Custom,
                       format == agent::WireFormat::Anthropic ? "" : server.url("")};
    config.mods_dir = (dir.path() / "mods").string();
    agent::AgentState state(config, dir.path() / "services");
    state.endpoints.anthropic = server.url("");
    state.http_client = host::HttpClient::create();
    state.history = {{{"role", "user"}, {"content", "write it"}}};
    host::HttpClient& client = **state.http_client;
    // Feeds both the streaming call and the reference request, so the two are built from the same
    // parts.
    auto parts = [](const agent::AgentState&) { return agent::RequestParts{"SYSTEM", json::array()}; };
    ours.clear();
    reference.clear();
    for (int i = 0; i < call_rounds; ++i) {
        script(client, server, body);
        auto start = std::chrono::steady_clock::now();
        auto reply = agent::call_api_streaming(state, *state.cells.output, parts);
        ours.push_back(bench::ms_since(start));
        // Runs after the clock is read, so its cost stays out of our figure.
        host::drain_concat_strings(*state.cells.output);
        if (!reply.ok()) std::fprintf(stderr, "call failed: %s\n", reply.error().to_string().c_str());

        script(client, server, body);
        // Built before the clock starts: the reference time covers the send, the copy of the body
        // into a string and the decode.
        const host::HttpRequest request = agent::model_request(state, parts(state));
        start = std::chrono::steady_clock::now();
        auto whole = client.send(request, {64 << 20, 60s});
        if (whole.ok()) reference_decode(std::string(whole->body.begin(), whole->body.end()));
        reference.push_back(bench::ms_since(start));
        if (!whole.ok()) std::fprintf(stderr, "send failed: %s\n", whole.error().to_string().c_str());
    }
    figures.call_ours = bench::median(ours);
    figures.call_reference = bench::median(reference);
    return figures;
}

// A ratio over its target only prints OVER; the exit code stays 0.
void print(const char* name, const Figures& f, size_t body_bytes) {
    const double decode_ratio = f.decode_ours / f.decode_reference;
    const double call_ratio = f.call_ours / f.call_reference;
    std::printf("%s: %d events, %.1f MiB\n", name, event_count, body_bytes / 1048576.0);
    std::printf("  decode   ours %8.2f ms  reference %8.2f ms  ratio %.2f (target <= %.2f) %s\n", f.decode_ours,
                f.decode_reference, decode_ratio, decode_target, decode_ratio <= decode_target ? "ok" : "OVER");
    std::printf("  call     ours %8.2f ms  reference %8.2f ms  ratio %.2f (target <= %.2f) %s\n", f.call_ours,
                f.call_reference, call_ratio, call_target, call_ratio <= call_target ? "ok" : "OVER");
    // Milliseconds times 1000 over 20,000 events: a 40 ms call shows as 2.00 us. A chunk here is
    // one loop turn of the stream builder, not a network read.
    std::printf("           %.2f us per chunk (ours), %.2f us (reference)\n", f.call_ours * 1000 / event_count,
                f.call_reference * 1000 / event_count);
}

}  // namespace

int main() {
    // Set before the server and the agent start, so logging doesn't add to the timings.
    log::set_filter("off");
    test::TestServer server("agent/model_server.py");
    const std::string anthropic = anthropic_stream();
    const std::string openai = openai_stream();
    print("anthropic", measure(agent::WireFormat::Anthropic, anthropic, server), anthropic.size());
    print("openai-compatible", measure(agent::WireFormat::OpenAi, openai, server), openai.size());
    return 0;
}
