#include "agent/text_tool_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/json_depth.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;
constexpr size_t npos = std::string_view::npos;

constexpr std::string_view name_opener = "name=\"";
constexpr std::string_view parameter_opener = "<parameter name=\"";
constexpr std::string_view parameter_closer = "</parameter>";

// The trimmed text as one JSON value; nothing when it is empty, not JSON, nested too deep, or
// past what the reply may still hold (the budget then says so).
std::optional<json> parse_body(std::string_view text, ReplyBudget& budget) {
    text = core::trim_unicode(text);
    if (text.empty() || core::json_nesting_depth(text) > max_text_tool_input_nesting) return std::nullopt;
    if (!budget.add_values(core::json_value_count(text)) || !budget.add_bytes(text.size())) return std::nullopt;
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

json body_or_empty(std::string_view text, ReplyBudget& budget) {
    return parse_body(text, budget).value_or(json::object());
}

// The value after the first name attribute of `block`, up to the next double quote.
std::optional<std::string_view> name_attribute(std::string_view block) {
    const size_t opener = block.find(name_opener);
    if (opener == npos) return std::nullopt;
    const size_t start = opener + name_opener.size();
    const size_t quote = block.find('"', start);
    if (quote == npos) return std::nullopt;
    return block.substr(start, quote - start);
}

// The parameters of an invoke or call block, each value a string as written; a later parameter of
// the same name replaces the earlier one. The scan stops at the first parameter that is not whole.
// A name holding '>' stops it too: its value would start inside the name, and the names of many
// such parameters, each running to one late quote, would overlap and add up to quadratic text.
json parameters(std::string_view block, ReplyBudget& budget) {
    json params = json::object();
    size_t scan = 0;
    while (!budget.exceeded()) {
        const size_t opener = block.find(parameter_opener, scan);
        if (opener == npos) break;
        const size_t name_start = opener + parameter_opener.size();
        const size_t quote = block.find('"', name_start);
        if (quote == npos) break;
        const size_t gt = block.find('>', name_start);
        if (gt == npos || gt < quote) break;
        const size_t value_start = gt + 1;
        const size_t closer = block.find(parameter_closer, value_start);
        if (closer == npos) break;
        // A member: its name and its value, each a string.
        if (!budget.add_values(2) || !budget.add_bytes(quote - name_start + closer - value_start)) break;
        params[std::string(block.substr(name_start, quote - name_start))] =
            std::string(block.substr(value_start, closer - value_start));
        scan = closer + parameter_closer.size();
    }
    return params;
}

// One element form: its opening and closing markers and what a block between them gives. Each
// opener without a closer after it ends the pass: every later opener lacks one too, so the calls
// are the same and the pass stays linear.
template <typename Read>
void pass(std::string_view text, std::string_view opener, std::string_view closer, size_t block_offset, Read read,
          std::vector<TextToolCall>& calls, ReplyBudget& budget) {
    size_t pos = 0;
    while (!budget.exceeded()) {
        const size_t start = text.find(opener, pos);
        if (start == npos) return;
        const size_t block_start = start + block_offset;
        const size_t end = text.find(closer, block_start);
        if (end == npos) return;
        if (std::optional<TextToolCall> call = read(text.substr(block_start, end - block_start), budget))
            calls.push_back(std::move(*call));
        pos = end + closer.size();
    }
}

std::optional<TextToolCall> attribute_form(std::string_view block, ReplyBudget& budget) {
    std::optional<std::string_view> name = name_attribute(block);
    if (!name) return std::nullopt;
    const size_t gt = block.find('>');
    if (gt == npos) return std::nullopt;
    const std::string_view body = core::trim_unicode(block.substr(gt + 1));
    // Form B's element: its name is read in the nested pass.
    if (body.find("<tool_name>") != npos) return std::nullopt;
    return TextToolCall{std::string(*name), body_or_empty(body, budget)};
}

// The text between `open` and the first `close` after it.
std::optional<std::string_view> between(std::string_view block, std::string_view open, std::string_view close) {
    const size_t start = block.find(open);
    if (start == npos) return std::nullopt;
    const size_t inner = start + open.size();
    const size_t end = block.find(close, inner);
    if (end == npos) return std::nullopt;
    return block.substr(inner, end - inner);
}

std::optional<TextToolCall> nested_form(std::string_view block, ReplyBudget& budget) {
    std::optional<std::string_view> name = between(block, "<tool_name>", "</tool_name>");
    if (!name) return std::nullopt;
    std::optional<std::string_view> input = between(block, "<tool_input>", "</tool_input>");
    if (!input) input = between(block, "<input>", "</input>");
    return TextToolCall{std::string(core::trim_unicode(*name)), input ? body_or_empty(*input, budget) : json::object()};
}

std::optional<TextToolCall> invoke_form(std::string_view block, ReplyBudget& budget) {
    std::optional<std::string_view> name = name_attribute(block);
    if (!name) return std::nullopt;
    json params = parameters(block, budget);
    if (params.empty()) return std::nullopt;
    return TextToolCall{std::string(*name), std::move(params)};
}

std::optional<TextToolCall> call_form(std::string_view block, ReplyBudget& budget) {
    std::optional<std::string_view> name = name_attribute(block);
    if (!name) return std::nullopt;
    json params = parameters(block, budget);
    if (!params.empty()) return TextToolCall{std::string(*name), std::move(params)};
    const size_t gt = block.find('>');
    json input = gt == npos ? json::object() : body_or_empty(block.substr(gt + 1), budget);
    return TextToolCall{std::string(*name), std::move(input)};
}

}  // namespace

std::vector<TextToolCall> parse_text_tool_calls(std::string_view text, ReplyBudget& budget) {
    std::vector<TextToolCall> calls;
    pass(text, "<tool_call", "</tool_call>", 0, attribute_form, calls, budget);
    constexpr std::string_view nested_opener = "<tool_call>";
    pass(text, nested_opener, "</tool_call>", nested_opener.size(), nested_form, calls, budget);
    pass(text, "<invoke", "</invoke>", 0, invoke_form, calls, budget);
    pass(text, "<call", "</call>", 0, call_form, calls, budget);
    return calls;
}

std::vector<TextToolCall> parse_text_tool_calls(std::string_view text) {
    ReplyBudget budget;
    return parse_text_tool_calls(text, budget);
}

std::string text_before_tool_calls(std::string_view text) {
    size_t first = text.size();
    for (std::string_view marker : {"<tool_call", "<invoke", "<call"}) first = std::min(first, text.find(marker));
    return std::string(core::trim_unicode(text.substr(0, first)));
}

Result<ModelReply> cli_text_to_tool_uses(uint32_t& cli_tool_counter, std::string text) {
    ReplyBudget budget;
    std::vector<TextToolCall> calls = parse_text_tool_calls(text, budget);
    if (budget.exceeded()) return *budget.failure();
    if (calls.empty()) return ModelReply::of_text(std::move(text));
    json blocks = json::array();
    if (std::string before = text_before_tool_calls(text); !before.empty())
        blocks.push_back({{"type", "text"}, {"text", std::move(before)}});
    for (TextToolCall& call : calls) {
        ++cli_tool_counter;
        blocks.push_back({{"type", "tool_use"},
                          {"id", fmt::format("cli_tool_{}", cli_tool_counter)},
                          {"name", std::move(call.name)},
                          {"input", std::move(call.input)}});
    }
    return ModelReply::of_blocks(std::move(blocks));
}

}  // namespace quorvane::agent
