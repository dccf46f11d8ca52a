/*
 * Checks how the lines of a streamed chat completion become a reply and the text chunks shown on
 * the way. The helper decode runs the whole path: feed_lines hands over lines, decode_openai_line
 * turns the JSON of one into events, apply_openai_event works each event into the state and the
 * output, and finish_openai_stream consumes the state to give the reply. One state has to serve
 * all lines of a stream, because the arguments of a call are gathered in it piece by piece under
 * the call's index. The later tests call the same functions directly on hand-made lines.
 */
#include "agent/openai_stream.h"

#include <gtest/gtest.h>

#include <optional>

#include "agent/stream_decoding.h"

namespace quorvane::agent {
namespace {

using decoding::reply_json;
using nlohmann::json;

struct Outcome {
    json reply;  // the reply, or {"error": message}
    // What was shown, in order: text as it came and one announcement for a call, whose arguments
    // appear only in the reply.
    std::vector<std::string> chunks;
};

// A failure replaces the reply but keeps the chunks shown before it, which is how a case can
// expect both an error and "Partial".
Outcome decode(std::string_view body, size_t piece) {
    host::AgentOutput output;
    OpenAiStreamState state;
    std::optional<Error> failed;
    auto apply = [&](const std::vector<OpenAiStreamEvent>& events) {
        for (const auto& event : events) {
            // The first failure wins: later events of the same batch are dropped, so the message
            // kept is the one that ended the stream.
            if (failed) return;
            if (auto applied = apply_openai_event(state, event, output); !applied.ok()) failed = applied.error();
        }
    };
    auto chunks = decoding::feed_lines(body, piece, output, [&](std::string_view line) {
        if (failed || !line.starts_with("data: ")) return;
        // This marker is not JSON, so it has to be caught before the parse. It closes the calls
        // still open, and their events take the same path as the others.
        if (line == "data: [DONE]") return apply(close_started_calls(state));
        // The 6 is the length of "data: ". With false as the last argument a malformed line gives
        // a discarded value instead of an exception, and is skipped.
        const json value = json::parse(line.substr(6), nullptr, false);
        if (!value.is_discarded()) apply(decode_openai_line(state, value));
    });
    if (failed) return {{{"error", failed->message()}}, std::move(chunks)};
    return {reply_json(finish_openai_stream(std::move(state))), std::move(chunks)};
}

json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }
json tool_use(std::string id, std::string name, json input) {
    return {{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}

// Each recording is replayed once for each piece size, and reply and chunks must come out the
// same, wherever a cut falls inside a line.
TEST(OpenAiStream, DecodesRecordedStreamsHoweverTheyAreCut) {
    struct Case {
        std::string_view stream;
        json reply;
        std::vector<std::string> chunks;
    };
    const Case cases[] = {
        // A later piece with the same index renames nothing; the empty content pushes nothing.
        {"openai_pieced_arguments.sse",
         {{"blocks", {text_block("Reading it."), tool_use("call_1", "read_file", {{"path", "main.ts"}})}}},
         {"Reading it.", "\n-> read_file ...\n"}},
        {"openai_two_calls.sse",
         {{"blocks",
           {tool_use("call_a", "todo_add", {{"text", "plan"}}), tool_use("call_b", "read_file", {{"path", "main.ts"}})}}},
         {"\n-> todo_add ...\n", "\n-> read_file ...\n"}},
        {"openai_whole_call.sse", {{"blocks", {tool_use("call_w", "list_files", {{"path", "assets"}})}}},
         {"\n-> list_files ...\n"}},
        {"openai_nameless_call.sse", {{"text", "Only text counts."}}, {"Only text counts."}},
        // No index, a negative one and one past 32 bits all count as index 0.
        {"openai_no_index.sse", {{"blocks", {tool_use("call_x", "git_log", {{"limit", 3}})}}}, {"\n-> git_log ...\n"}},
        {"openai_error_null.sse", {{"error", "OpenAI API error: Unknown API error"}}, {"Partial"}},
        {"openai_length.sse", {{"text", "Cut off at the token limit"}}, {"Cut off at the tok", "en limit"}},
        // Never closed: the announced call comes back with an empty input.
        {"openai_ended_without_close.sse", {{"blocks", {tool_use("call_e", "read_file", json::object())}}},
         {"\n-> read_file ...\n"}},
    };
    for (const auto& c : cases) {
        const std::string body = decoding::recorded_stream(c.stream);
        for (size_t piece : decoding::piece_sizes) {
            SCOPED_TRACE(std::string(c.stream) + " in pieces of " + std::to_string(piece));
            auto decoded = decode(body, piece);
            EXPECT_EQ(decoded.reply, c.reply);
            EXPECT_EQ(decoded.chunks, c.chunks);
        }
    }
}

// The presence of the key decides, not its value: even false is an error. Only a string in
// error.message is quoted; other forms give the general message. In the last case the content
// beside the error must yield no event.
TEST(OpenAiStream, AnErrorOfAnyKindEndsTheLine) {
    struct Case {
        json value;
        std::string message;
    };
    const Case cases[] = {
        {{{"error", {{"message", "Rate limit reached"}, {"code", 429}}}}, "OpenAI API error: Rate limit reached"},
        {{{"error", "boom"}}, "OpenAI API error: Unknown API error"},
        {{{"error", {{"message", 5}}}}, "OpenAI API error: Unknown API error"},
        {{{"error", false}, {"choices", {{{"delta", {{"content", "hidden"}}}}}}}, "OpenAI API error: Unknown API error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        OpenAiStreamState state;
        host::AgentOutput output;
        auto events = decode_openai_line(state, c.value);
        ASSERT_EQ(events.size(), 1u);
        auto applied = apply_openai_event(state, events[0], output);
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(applied.error().message(), c.message);
        EXPECT_EQ(host::drain_concat_strings(output), "");
    }
}

// Both calls use index 0. The finish_reason in the first line closes that index, so the second
// line opens c2 instead of adding its arguments to those of c1.
TEST(OpenAiStream, AClosedIndexStartsANewCall) {
    OpenAiStreamState state;
    host::AgentOutput output;
    auto line = [&](json value) {
        for (const auto& event : decode_openai_line(state, value)) ASSERT_OK(apply_openai_event(state, event, output));
    };
    auto call = [](std::string id, std::string name, std::string arguments) {
        return json{{"choices",
                     {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}}}}}},
                       {"finish_reason", "tool_calls"}}}}};
    };
    line(call("c1", "todo_add", R"({"text": "a"})"));
    line(call("c2", "todo_start", R"({"id": 1})"));
    // A line with neither choices nor an error must pass without a failure and leave the gathered
    // calls alone.
    line({{"unrelated", true}});
    EXPECT_EQ(reply_json(finish_openai_stream(std::move(state))),
              json({{"blocks", {tool_use("c1", "todo_add", {{"text", "a"}}), tool_use("c2", "todo_start", {{"id", 1}})}}}));
}

}  // namespace
}  // namespace quorvane::agent
