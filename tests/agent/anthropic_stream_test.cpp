/*
 * Checks how a streamed model answer is put together and how a readable message is pulled out of
 * error JSON. Recorded bodies go through decode, which cuts them into pieces, gets whole lines
 * back and hands each parsed event to handle_stream_event; that call updates the state and pushes
 * display chunks to the output, and finish_stream turns the state into the reply. Events must
 * reach one state in stream order, since later ones build on what earlier ones left. The last two
 * tests are tables of input and expected message.
 */
#include "agent/anthropic_stream.h"

#include <gtest/gtest.h>

#include "agent/stream_decoding.h"

namespace quorvane::agent {
namespace {

using decoding::reply_json;
using nlohmann::json;

decoding::Decoded decode(std::string_view body, size_t piece) {
    host::AgentOutput output;
    AnthropicStreamState state;
    auto chunks = decoding::feed_lines(body, piece, output, [&](std::string_view line) {
        // Event names and blank lines drop out here; the payload lines alone drive the decoder.
        if (!line.starts_with("data: ")) return;
        // The prefix is 6 characters long. With exceptions off, bad JSON comes back as a discarded
        // value, which the next line passes over instead of throwing.
        const json event = json::parse(line.substr(6), nullptr, false);
        if (!event.is_discarded()) handle_stream_event(state, event, output);
    });
    // finish_stream consumes the state, so nothing may be fed to it after this.
    return {finish_stream(std::move(state)), std::move(chunks)};
}

json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }
json tool_use(std::string id, std::string name, json input) {
    return {{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}

TEST(AnthropicStream, DecodesRecordedStreamsHoweverTheyAreCut) {
    struct Case {
        std::string_view stream;
        json reply;
        std::vector<std::string> chunks;
    };
    const Case cases[] = {
        // Other delta types and a text that is no string change nothing.
        {"anthropic_text.sse", {{"text", "Hello, wörld — done ✓"}}, {"Hello", ", wörld — ", "done ✓"}},
        {"anthropic_text_then_tool.sse",
         {{"blocks", {text_block("Let me look."), tool_use("toolu_01", "read_file", {{"path", "main.ts"}})}}},
         {"Let me look.", "\n→ read_file ...\n"}},
        // The text is never cleared, so the block after the tool repeats the one before it.
        {"anthropic_text_tool_text.sse",
         {{"blocks", {text_block("A."), tool_use("toolu_02", "list_files", json::object()), text_block("A. B.")}}},
         {"A.", "\n→ list_files ...\n", " B."}},
        {"anthropic_partial_escape.sse",
         {{"blocks",
           {tool_use("toolu_03", "write_file",
                     {{"path", "notes/a\\b.txt"}, {"content", "line 1\nline \"2\" \u00e9\U0001F600"}})}}},
         {"\n→ write_file ...\n"}},
        {"anthropic_tool_without_input.sse", {{"blocks", {tool_use("toolu_04", "git_status", json::object())}}},
         {"\n→ git_status ...\n"}},
        {"anthropic_two_tools.sse",
         {{"blocks",
           {tool_use("toolu_05", "todo_add", {{"text", "plan"}}), tool_use("toolu_06", "read_file", {{"path", "main.ts"}})}}},
         {"\n→ todo_add ...\n", "\n→ read_file ...\n"}},
        {"anthropic_stop_reason_only.sse", {{"blocks", {text_block("Thinking out loud.")}}}, {"Thinking out loud."}},
        // The stop never came: the tool is still returned, its cut input an empty object.
        {"anthropic_pending_at_end.sse", {{"blocks", {tool_use("toolu_07", "write_file", json::object())}}},
         {"\n→ write_file ...\n"}},
    };
    for (const auto& c : cases) {
        const std::string body = decoding::recorded_stream(c.stream);
        // Reply and chunks must be the same at each size, so a cut inside a line or inside a
        // multi-byte character such as ö must not show.
        for (size_t piece : decoding::piece_sizes) {
            SCOPED_TRACE(std::string(c.stream) + " in pieces of " + std::to_string(piece));
            auto decoded = decode(body, piece);
            EXPECT_EQ(reply_json(decoded.reply), c.reply);
            EXPECT_EQ(decoded.chunks, c.chunks);
        }
    }
}

TEST(AnthropicStream, SkipsMalformedEventsMemberByMember) {
    host::AgentOutput output;
    AnthropicStreamState state;
    // All events share one state, so their order matters: the piece of input has to come before
    // the tool block, while no tool is pending.
    const json events[] = {
        json::array(),
        {{"type", 7}},
        {{"type", "content_block_start"}},
        {{"type", "content_block_start"}, {"content_block", {{"type", "text"}}}},
        {{"type", "content_block_delta"}, {"delta", "x"}},
        // A piece of input with no tool pending is dropped.
        {{"type", "content_block_delta"}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{}"}}}},
        {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}},
        {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}},
        // A tool without a name or id is announced and kept with empty texts.
        {{"type", "content_block_start"}, {"content_block", {{"type", "tool_use"}, {"name", 3}}}},
        {{"type", "content_block_stop"}},
    };
    for (const json& event : events) handle_stream_event(state, event, output);
    // The number 3 is no name, so the announcement has nothing between its two spaces. None of the
    // other events shows anything.
    EXPECT_EQ(host::drain_concat_strings(output), "\n→  ...\n");
    // The text block without a text adds no block, and the error event neither ends the stream nor
    // appears in the reply.
    EXPECT_EQ(reply_json(finish_stream(std::move(state))), json({{"blocks", {tool_use("", "", json::object())}}}));
}

TEST(ApiErrorMessage, UnwrapsNestedMessages) {
    struct Case {
        std::string name;
        json value;
        std::string message;
    };
    // A message that is itself JSON with a message inside is unwrapped again. An error value
    // without a message is shown as its JSON, which is why the plain string keeps its quotes and
    // null reads "null".
    const Case cases[] = {
        {"error.message", {{"error", {{"message", " Overloaded "}}}}, "Overloaded"},
        {"nested JSON", {{"error", {{"message", R"({"error": {"message": "inner"}})"}}}}, "inner"},
        {"message member", {{"message", R"({"message": "deeper"})"}}, "deeper"},
        {"error string", {{"error", "Overloaded"}}, "\"Overloaded\""},
        {"error object without message", {{"error", {{"code", 5}}}}, R"({"code":5})"},
        {"error null", {{"error", nullptr}}, "null"},
        {"nothing", {{"type", "error"}}, "Unknown error"},
        {"not an object", json::array({1}), "Unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api_error_message(c.value), c.message);
    }
}

TEST(JsonErrorText, TrimsAndUnwrapsOnlyWhatDiffers) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Text that yields no message comes back trimmed but otherwise as written: {"message": 5}
    // keeps the space after its colon, which a fresh JSON dump would lose. A message of blanks
    // counts as "Unknown error".
    const Case cases[] = {
        {" \t\n ", "Unknown error"},
        {"", "Unknown error"},
        {"  plain failure \n", "plain failure"},
        {R"({"error": {"message": "  "}})", "Unknown error"},
        {R"({"message": 5})", R"({"message": 5})"},
        {"[1, 2]", "[1, 2]"},
        {R"("quoted")", R"("quoted")"},
        {R"({"error": {"message": "{\"message\": \"two levels\"}"}})", "two levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_error_text(c.text), c.message);
    }
}

}  // namespace
}  // namespace quorvane::agent
