#include "agent/model_reply_stream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/stream_decoding.h"

namespace quorvane::agent {
namespace {

using decoding::reply_json;
using nlohmann::json;

// JSON text of arrays nested `depth` deep, innermost holding 1.
std::string nested(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// A parsed value nested as nested() writes it.
json nested_value(size_t depth) {
    json value = 1;
    for (size_t i = 0; i < depth; ++i) value = json::array({std::move(value)});
    return value;
}

std::string anthropic_tool(const std::string& input) {
    const json start = {{"type", "content_block_start"},
                        {"index", 0},
                        {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "read_file"}, {"input", json::object()}}}};
    const json delta = {{"type", "content_block_delta"},
                        {"index", 0},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", input}}}};
    return "data: " + start.dump() + "\n\ndata: " + delta.dump() +
           "\n\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\ndata: {\"type\":\"message_stop\"}\n\n";
}

std::string openai_call(const std::string& arguments) {
    const json chunk = {
        {"choices",
         {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", "c1"}, {"function", {{"name", "read_file"}, {"arguments", arguments}}}}}}}},
           {"finish_reason", "tool_calls"}}}}};
    return "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n";
}

// The reply as JSON, or {"error": message}.
json decode(WireFormat format, std::string_view body) {
    host::AgentOutput output;
    const std::atomic<bool> cancel{false};
    ModelReplyStream stream(format, output, cancel);
    stream.reader().on_status(200);
    stream.reader().on_body(body);
    auto reply = stream.finish(host::StreamEnd::Complete);
    if (!reply) return {{"error", reply.error().to_string()}};
    return reply_json(*reply);
}

json tool_use(std::string id, json input) {
    return {{"type", "tool_use"}, {"id", std::move(id)}, {"name", "read_file"}, {"input", std::move(input)}};
}

// Deeply nested outside JSON once overflowed the worker's stack when the reply was written out
// (a tool input 30,000 levels deep, or an error member). Tool input past 64 levels runs as
// input that is not JSON does; a data line past 64 levels fails the reply.
TEST(EventStream, DeeplyNestedRepliesNeitherCrashNorPassThrough) {
    const json too_deep = {{"error", "body: an event of the reply is nested deeper than 64 levels"}};
    struct Case {
        std::string name;
        WireFormat format;
        std::string body;
        json reply;
    };
    const Case cases[] = {
        {"anthropic input at the cap", WireFormat::Anthropic, anthropic_tool(nested(64)),
         {{"blocks", {tool_use("t1", nested_value(64))}}}},
        {"anthropic input past the cap", WireFormat::Anthropic, anthropic_tool(nested(65)),
         {{"blocks", {tool_use("t1", json::object())}}}},
        {"anthropic input 30,000 deep", WireFormat::Anthropic, anthropic_tool(nested(30000)),
         {{"blocks", {tool_use("t1", json::object())}}}},
        {"openai arguments at the cap", WireFormat::OpenAi, openai_call(nested(64)),
         {{"blocks", {tool_use("c1", nested_value(64))}}}},
        {"openai arguments 30,000 deep", WireFormat::OpenAi, openai_call(nested(30000)),
         {{"blocks", {tool_use("c1", json::object())}}}},
        {"anthropic error event", WireFormat::Anthropic,
         "data: {\"type\":\"error\",\"error\":" + nested(30000) + "}\n\n", too_deep},
        {"openai error", WireFormat::OpenAi, "data: {\"error\":" + nested(30000) + "}\n\n", too_deep},
        // 64 levels in all, the event's own object counted: read as any event is.
        {"openai error at the cap", WireFormat::OpenAi, "data: {\"error\":" + nested(63) + "}\n\n",
         {{"error", "OpenAI API error: Unknown API error"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.format, c.body), c.reply);
    }
}

// An array of `count` values: empty objects, "{}," after "{}," as a runaway model writes them.
std::string empty_objects(size_t count) {
    std::string text = "[";
    for (size_t i = 1; i < count; ++i) text += i + 1 < count ? "{}," : "{}";
    return text + "]";
}

// A reply's arguments of many small values once became gigabytes of parsed record; a reply past
// its bounds fails while it is read, and the blocks it had are not given back.
TEST(EventStream, RepliesPastTheirBoundsFail) {
    const json too_many = {{"error", fmt::format("the model's reply is too large: its tool calls' arguments hold more "
                                                 "than {} JSON values",
                                                 max_reply_values)}};
    const json too_long = {
        {"error", fmt::format("the model's reply is too large: its blocks hold more than {} bytes", max_reply_block_bytes)}};
    const std::string mebibyte(size_t{1} << 20, 'a');
    std::string repeated_text = "data: " + json{{"type", "content_block_delta"},
                                                {"delta", {{"type", "text_delta"}, {"text", mebibyte}}}}.dump() +
                                "\n\n";
    // Every stop after text adds a block holding the whole text so far.
    for (size_t i = 0; i < max_reply_block_bytes / mebibyte.size(); ++i)
        repeated_text += "data: {\"type\":\"content_block_stop\"}\n\n";
    repeated_text += "data: {\"type\":\"message_stop\"}\n\n";
    json at_bound = json::array();
    for (size_t i = 1; i < max_reply_values; ++i) at_bound.push_back(json::object());
    struct Case {
        std::string name;
        WireFormat format;
        std::string body;
        json reply;
    };
    const Case cases[] = {
        {"anthropic arguments at the bound", WireFormat::Anthropic, anthropic_tool(empty_objects(max_reply_values)),
         {{"blocks", {tool_use("t1", at_bound)}}}},
        {"anthropic arguments past it", WireFormat::Anthropic, anthropic_tool(empty_objects(max_reply_values + 1)),
         too_many},
        {"openai arguments at the bound", WireFormat::OpenAi, openai_call(empty_objects(max_reply_values)),
         {{"blocks", {tool_use("c1", at_bound)}}}},
        {"openai arguments past it", WireFormat::OpenAi, openai_call(empty_objects(max_reply_values + 1)), too_many},
        {"anthropic text repeated into blocks", WireFormat::Anthropic, repeated_text, too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.format, c.body), c.reply);
    }
}

}  // namespace
}  // namespace quorvane::agent
