/*
 * Rewrites the stored conversation as chat messages in one pass, keeping its order. String content
 * passes through as it stands; a block array goes to assistant_message, which gives one message,
 * or to add_user_blocks, which may append several or none. Texts are gathered as views into the
 * history and copied only when joined, so the history must stay unchanged during the call.
 */
#include "agent/openai_messages.h"

#include <vector>

#include "agent/json_fields.h"
#include "agent/json_text.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;

// The separator goes between parts only: "a" and "b" with a line break give "a\nb", one part comes
// back unchanged, and no parts give an empty string.
std::string joined(const std::vector<std::string_view>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// An object or array input travels as its JSON text, a string as itself, anything else as "{}".
std::string arguments_of(const json* input) {
    if (input && (input->is_object() || input->is_array())) return compact_json(*input);
    if (input && input->is_string()) return input->get<std::string>();
    return "{}";
}

// Text blocks run together without a separator, and the tool_use blocks are collected apart from
// them, so how text and calls alternated is lost. Blocks of other types are skipped.
json assistant_message(const json& blocks) {
    std::vector<std::string_view> texts;
    json calls = json::array();
    for (const json& block : blocks) {
        const std::string_view type = text_member(block, "type");
        if (type == "text") {
            if (const json* text = find_member(block, "text"); text && text->is_string())
                texts.push_back(text->get_ref<const std::string&>());
        } else if (type == "tool_use") {
            calls.push_back({{"id", text_member(block, "id")},
                             {"type", "function"},
                             {"function", {{"name", text_member(block, "name")},
                                           {"arguments", arguments_of(find_member(block, "input"))}}}});
        }
    }
    std::string text = joined(texts, "");
    json message = {{"role", "assistant"}};
    // Content is null only for a message that has calls and no text; with neither, it is an empty
    // string. This has to be decided before `calls` is moved away below.
    message["content"] = text.empty() && !calls.empty() ? json(nullptr) : json(std::move(text));
    if (!calls.empty()) message["tool_calls"] = std::move(calls);
    return message;
}

// Missing content, or content that is neither string nor array, gives empty text, so the tool
// message is still sent and its call is answered. Array parts other than text are skipped.
std::string tool_result_text(const json* content) {
    if (!content) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::vector<std::string_view> texts;
    for (const json& part : *content) {
        const json* text = find_member(part, "text");
        if (text_member(part, "type") == "text" && text && text->is_string())
            texts.push_back(text->get_ref<const std::string&>());
    }
    return joined(texts, "\n");
}

// Tool messages are appended as they are met while texts are held back: text "a", a tool result,
// text "b" become the tool message and then one user message "a\nb". Blocks of neither type add
// nothing.
void add_user_blocks(json& out, const json& blocks) {
    std::vector<std::string_view> texts;
    for (const json& block : blocks) {
        const std::string_view type = text_member(block, "type");
        if (type == "tool_result") {
            out.push_back({{"role", "tool"},
                           {"tool_call_id", text_member(block, "tool_use_id")},
                           {"content", tool_result_text(find_member(block, "content"))}});
        } else if (type == "text") {
            if (const json* text = find_member(block, "text"); text && text->is_string())
                texts.push_back(text->get_ref<const std::string&>());
        }
    }
    // After the tool messages, whatever the block order: each result must follow the call it
    // answers, with no user message between.
    if (!texts.empty()) out.push_back({{"role", "user"}, {"content", joined(texts, "\n")}});
}

}  // namespace

json to_openai_messages(std::span<const json> history, std::optional<std::string_view> system_prompt) {
    json out = json::array();
    // An empty prompt still makes a system message; only an absent one leaves it out.
    if (system_prompt) out.push_back({{"role", "system"}, {"content", *system_prompt}});
    for (const json& message : history) {
        const std::string_view role = text_member(message, "role");
        const json* content = find_member(message, "content");
        // The role is settled here because the array branch below takes whatever is not the
        // assistant's to be the user's.
        if (!content || (role != "user" && role != "assistant")) continue;
        if (content->is_string()) {
            out.push_back({{"role", role}, {"content", *content}});
        } else if (content->is_array()) {
            if (role == "assistant") out.push_back(assistant_message(*content));
            else add_user_blocks(out, *content);
        }
    }
    return out;
}

}  // namespace quorvane::agent
