#include "agent/session_file.h"

#include <utility>
#include <vector>

#include "agent/redaction.h"
#include "core/json_depth.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;

// Every text value of `record`, at any depth, redacted in place; keys stay. Walks with a stack
// of its own, so no record is too deep for it.
void redact_in_place(json& record, std::span<const std::string_view> keys) {
    std::vector<json*> pending{&record};
    while (!pending.empty()) {
        json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            auto& text = value->get_ref<std::string&>();
            std::string redacted = redact_secrets(text, keys);
            if (redacted != text) text = std::move(redacted);
        } else if (value->is_structured()) {
            for (auto& child : *value) pending.push_back(&child);
        }
    }
}

// The parser's own account of what is wrong, without its exception tag.
std::string parser_message(const json::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace

Result<json> parse_session_text(std::string_view text) {
    if (core::json_nesting_depth(text) > max_session_nesting)
        return Error::msg("arrays and objects nested deeper than {} levels", max_session_nesting);
    try {
        return json::parse(text);
    } catch (const json::exception& error) {
        // Not only syntax: a number too large for a double ("1e400") is an out_of_range.
        return Error(parser_message(error));
    }
}

const json* session_messages(const json& session) {
    if (!session.is_object()) return nullptr;
    auto it = session.find("messages");
    if (it == session.end() || !it->is_array()) return nullptr;
    return &*it;
}

std::optional<ActiveTarget> session_target(const json& session) {
    if (!session.is_object()) return std::nullopt;
    if (auto active = session.find("active"); active != session.end() && active->is_string())
        return parse_active_target(active->get_ref<const std::string&>());
    if (auto mod = session.find("active_mod"); mod != session.end() && mod->is_string())
        return ActiveTarget{TargetKind::Mod, mod->get<std::string>()};
    return std::nullopt;
}

std::string session_file_text(std::string_view id, json messages, std::span<const std::string_view> held_keys) {
    redact_in_place(messages, held_keys);
    json session = {{"id", std::string(id)}, {"messages", std::move(messages)}};
    return session.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace quorvane::agent
