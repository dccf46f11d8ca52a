/*
 * Feeds tool calls written as markup in a model's plain text through the parser, then through the
 * step that turns a whole reply into text and tool-use blocks. The parser tests pin names, inputs
 * and order for four written forms, and that hostile input is scanned quickly. The reply tests pin
 * the block layout and the caller's id counter, which carries on from one reply to the next and
 * stays put when a reply has no calls or fails.
 */
#include "agent/text_tool_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;

// The input is kept as JSON of whatever type, because a body may be an array or a string as well
// as an object.
struct Expected {
    std::string name;
    json input;
};

std::string repeated(std::string_view piece, size_t times) {
    std::string text;
    // The length is known beforehand, so texts of 100,000 pieces are built with one allocation.
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Each case gives the full list of calls expected, so an extra call fails as surely as a missing
// one.
TEST(ParseTextToolCalls, ReadsEachFormAsWritten) {
    struct Case {
        std::string what;
        std::string text;
        std::vector<Expected> calls;
    };
    // An empty object is the input of a call whose body is missing, is not JSON as a whole, or is
    // nested too deep. The call itself is still kept, so a tool can answer it.
    const json empty = json::object();
    // An opener pairs with the first closer after it. With "first" left open before a complete
    // "second", the body of "first" runs across the second opener, is no longer JSON and becomes
    // {}; "second" is swallowed and gives no call. Parameter values stay strings as written, so 42
    // arrives as "42" and padding is kept, while JSON bodies keep their types.
    const std::vector<Case> cases = {
        {"attribute form with a JSON object, line breaks around it",
         "<tool_call name=\"read_file\">\n  {\"path\": \"main.ts\"}\n</tool_call>",
         {{"read_file", {{"path", "main.ts"}}}}},
        {"attribute form whose body is plain words", "<tool_call name=\"list_files\">just words</tool_call>",
         {{"list_files", empty}}},
        {"attribute form with an array body", "<tool_call name=\"a\">[1, 2]</tool_call>", {{"a", json::array({1, 2})}}},
        {"attribute form with a string body", "<tool_call name=\"a\">\"s\"</tool_call>", {{"a", "s"}}},
        {"attribute form with an empty body", "<tool_call name=\"a\"></tool_call>", {{"a", empty}}},
        {"attribute form: a JSON object followed by words", "<tool_call name=\"a\">{\"x\": 1} and more</tool_call>",
         {{"a", empty}}},
        {"attribute form: spaces inside the name stay", "<tool_call name=\" read_file \">{}</tool_call>",
         {{" read_file ", empty}}},
        {"attribute form without a closer; other forms still found",
         "<invoke name=\"grep\"><parameter name=\"q\">x</parameter></invoke><tool_call name=\"lost\">{}",
         {{"grep", {{"q", "x"}}}}},
        {"an unterminated element followed by a complete one gives the first name, input {}",
         "<tool_call name=\"first\">{\"a\": 1}\n<tool_call name=\"second\">{\"b\": 2}</tool_call>",
         {{"first", empty}}},
        {"attribute form without a name attribute", "<tool_call>{}</tool_call>", {}},
        {"attribute form whose name has no closing quote", "<tool_call name=\"broken>{}</tool_call>", {}},
        {"attribute form whose body holds <tool_name> is form B's",
         "<tool_call name=\"x\"><tool_name>y</tool_name></tool_call>", {}},
        {"a body nested too deep gives {}",
         "<tool_call name=\"deep\">" + repeated("[", 65) + repeated("]", 65) + "</tool_call>", {{"deep", empty}}},
        {"a body nested just deep enough is kept",
         "<tool_call name=\"deep\">" + repeated("[", 64) + repeated("]", 64) + "</tool_call>",
         {{"deep", json::parse(repeated("[", 64) + repeated("]", 64))}}},
        {"nested form, the name trimmed",
         "<tool_call><tool_name> edit_file </tool_name><tool_input>{\"path\": \"a\"}</tool_input></tool_call>",
         {{"edit_file", {{"path", "a"}}}}},
        {"nested form with the <input> pair",
         "<tool_call><tool_name>glob</tool_name><input>{\"pattern\": \"*.ts\"}</input></tool_call>",
         {{"glob", {{"pattern", "*.ts"}}}}},
        {"nested form without an input pair", "<tool_call><tool_name>status</tool_name></tool_call>",
         {{"status", empty}}},
        {"nested form with an input that is not JSON",
         "<tool_call><tool_name>s</tool_name><tool_input>nope</tool_input></tool_call>", {{"s", empty}}},
        {"nested form without </tool_name>", "<tool_call><tool_name>s<tool_input>{}</tool_input></tool_call>", {}},
        {"nested form: closing tags before their openers are looked for after them",
         "<tool_call></tool_input></tool_name><tool_name>n</tool_name><tool_input>{\"k\": 1}</tool_input></tool_call>",
         {{"n", {{"k", 1}}}}},
        {"nested form: a <tool_input> without its closer falls back to <input>",
         "<tool_call><tool_name>n</tool_name><tool_input>{\"a\": 1}<input>[3]</input></tool_call>",
         {{"n", json::array({3})}}},
        {"invoke form: two parameters are strings, kept as written",
         "<invoke name=\"edit_file\"><parameter name=\"path\">a.ts</parameter>"
         "<parameter name=\"count\">42</parameter><parameter name=\"pad\">  x  </parameter></invoke>",
         {{"edit_file", {{"path", "a.ts"}, {"count", "42"}, {"pad", "  x  "}}}}},
        {"invoke form: a later parameter of the same name wins",
         "<invoke name=\"a\"><parameter name=\"p\">1</parameter><parameter name=\"p\">2</parameter></invoke>",
         {{"a", {{"p", "2"}}}}},
        {"invoke form without parameters", "<invoke name=\"a\">{\"x\": 1}</invoke>", {}},
        {"invoke form whose only parameter has no closer", "<invoke name=\"a\"><parameter name=\"p\">1</invoke>", {}},
        {"invoke form: a parameter name holding '>' ends the scan",
         "<invoke name=\"a\"><parameter name=\"ok\">1</parameter><parameter name=\"b>c\">2</parameter>"
         "<parameter name=\"late\">3</parameter></invoke>",
         {{"a", {{"ok", "1"}}}}},
        {"call form with a JSON body", "<call name=\"todo\">{\"items\": []}</call>", {{"todo", {{"items", json::array()}}}}},
        {"call form with neither parameters nor body", "<call name=\"status\"></call>", {{"status", empty}}},
        {"call form with parameters", "<call name=\"g\"><parameter name=\"q\">x</parameter></call>",
         {{"g", {{"q", "x"}}}}},
        {"call form without a name", "<call>{}</call>", {}},
        {"the passes give their calls in pass order",
         "<call name=\"d\">{}</call><invoke name=\"c\"><parameter name=\"p\">v</parameter></invoke>"
         "<tool_call><tool_name>b</tool_name></tool_call><tool_call name=\"a\">{}</tool_call>",
         {{"a", empty}, {"b", empty}, {"c", {{"p", "v"}}}, {"d", empty}}},
        {"plain text", "No tools needed here.", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto calls = parse_text_tool_calls(c.text);
        // The sizes must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(calls.size(), c.calls.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].name, c.calls[i].name);
            // The comparison is by JSON value, so spacing and key order in the markup do not
            // matter.
            EXPECT_EQ(calls[i].input, c.calls[i].input) << calls[i].input.dump();
        }
    }
}

// Texts a model (or someone feeding it) could write to make a scan quadratic: each must end at
// once. A quadratic scan of these takes minutes, so a hang here is the fault.
TEST(ParseTextToolCalls, AdversarialMarkupEndsAtOnce) {
    struct Case {
        std::string what;
        std::string text;
        size_t calls;
    };
    // Each text repeats an opener whose search for an end fails or runs far. The first is 1.5
    // million bytes; searching to its end anew from each of 100,000 openers would read tens of
    // billions of bytes. In the second, the first opener takes the only closer, and its body of
    // further openers is no JSON, so one call comes out.
    const std::vector<Case> cases = {
        {"100,000 unclosed <call openers", repeated("<call name=\"x\">", 100'000), 0},
        {"100,000 <tool_call openers sharing one closer", repeated("<tool_call name=\"x\">", 100'000) + "</tool_call>", 1},
        {"100,000 nested openers sharing one closer", repeated("<tool_call>", 100'000) + "</tool_call>", 0},
        {"100,000 parameters whose names hold '>', with one late quote",
         "<invoke name=\"a\">" + repeated("<parameter name=\"p>v</parameter>", 100'000) + "\"</invoke>", 0},
        {"100,000 unclosed parameters", "<invoke name=\"a\">" + repeated("<parameter name=\"p\">v", 100'000) + "</invoke>",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_text_tool_calls(c.text).size(), c.calls);
        // Besides the bound, this runs the marker search on the same texts, as it too must not
        // slow down on them.
        EXPECT_LE(text_before_tool_calls(c.text).size(), c.text.size());
    }
}

TEST(TextBeforeToolCalls, IsTheTrimmedTextBeforeTheFirstMarker) {
    struct Case {
        std::string text;
        std::string before;
    };
    const std::vector<Case> cases = {
        {"  I will read it.\n<tool_call name=\"read_file\">{}</tool_call>", "I will read it."},
        {"<tool_call name=\"a\">{}</tool_call> after", ""},
        {"first <invoke name=\"a\"> then <tool_call", "first"},
        {"x <call y", "x"},
        {" no markers \n", "no markers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_before_tool_calls(c.text), c.before);
    }
}

TEST(CliTextToToolUses, TextWithoutCallsStaysTextUnchanged) {
    // Starting from a value other than zero shows that the counter is left alone, not reset.
    uint32_t counter = 7;
    const ModelReply reply = TRY_OR_FAIL(cli_text_to_tool_uses(counter, "  Done.\n"));
    EXPECT_EQ(reply.kind, ModelReply::Kind::Text);
    // Without calls the reply is passed on byte for byte. Trimming applies only to the text that
    // is put before tool blocks.
    EXPECT_EQ(reply.text, "  Done.\n");
    EXPECT_EQ(counter, 7u);
}

TEST(CliTextToToolUses, CallsGetConsecutiveIdsThatContinueAcrossReplies) {
    uint32_t counter = 0;
    // The words between the calls are dropped: the text block holds only what stands before the
    // first marker. Ids follow the order of the parsed calls.
    const ModelReply first = TRY_OR_FAIL(cli_text_to_tool_uses(
        counter,
        "Let me look.\n<tool_call name=\"read_file\">{\"path\": \"main.ts\"}</tool_call> text after\n"
        "<invoke name=\"grep\"><parameter name=\"pattern\">x</parameter></invoke>"
        "<call name=\"list_files\"></call>"));
    // The kind is checked first because the blocks are meaningful only for this kind of reply.
    ASSERT_EQ(first.kind, ModelReply::Kind::Blocks);
    const json expected = json::parse(R"([
        {"type": "text", "text": "Let me look."},
        {"type": "tool_use", "id": "cli_tool_1", "name": "read_file", "input": {"path": "main.ts"}},
        {"type": "tool_use", "id": "cli_tool_2", "name": "grep", "input": {"pattern": "x"}},
        {"type": "tool_use", "id": "cli_tool_3", "name": "list_files", "input": {}}
    ])");
    EXPECT_EQ(first.blocks, expected) << first.blocks.dump(2);

    // The same counter is passed again, so the new id is 4 and cannot clash with the three already
    // in the conversation.
    const ModelReply second = TRY_OR_FAIL(cli_text_to_tool_uses(counter, "<tool_call name=\"build\">{}</tool_call>"));
    ASSERT_EQ(second.kind, ModelReply::Kind::Blocks);
    ASSERT_EQ(second.blocks.size(), 1u) << "markup alone gives no text block";
    EXPECT_EQ(second.blocks[0]["id"], "cli_tool_4");
    // The counter holds the last number given out, not the next one: after cli_tool_4 it reads 4.
    EXPECT_EQ(counter, 4u);
}

// A body of many small values is refused before it is parsed: the whole reply fails, and no id
// is taken.
TEST(CliTextToToolUses, CallsPastTheReplysBoundsFailTheReply) {
    std::string objects = "[";
    // The loop writes max_reply_values objects, each with a comma, and the closing piece adds one
    // more. The array therefore holds one object over the limit, even if the array itself is not
    // counted.
    for (size_t i = 0; i < max_reply_values; ++i) objects += "{},";
    objects += "{}]";
    uint32_t counter = 3;
    Result<ModelReply> reply =
        cli_text_to_tool_uses(counter, "Writing.\n<tool_call name=\"write_file\">" + objects + "</tool_call>");
    // The body is valid JSON, so the refusal comes from the count alone. It is an error for the
    // whole reply, unlike a malformed body, which merely gives {}.
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(),
              fmt::format("the model's reply is too large: its tool calls' arguments hold more than {} JSON values",
                          max_reply_values));
    // An id taken here would leave a gap in the numbering, since the failed reply never shows it.
    EXPECT_EQ(counter, 3u);
}

}  // namespace
}  // namespace quorvane::agent
