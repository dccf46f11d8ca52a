#include "agent/session_file.h"

#include <utility>
#include <vector>

#include "agent/redaction.h"
#include "core/json_depth.h"
#include "core/log_escape.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;

// The parser's account of a bad file is cut to this: it names a kind and a place, and the
// place of a huge file is all that can make it long.
constexpr size_t max_parser_message_bytes = 200;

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

// The parser's account of what is wrong, as its kind and where: never the token it was reading,
// which is the file's own text (a whole screenshot's base64, bytes that are not UTF-8).
std::string parser_message(const json::exception& error, size_t byte) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    // A syntax error quotes the token after "; last read: '"; a number too large for a double
    // (an out_of_range, not a syntax error) quotes it after " parsing '".
    for (std::string_view quote : {std::string_view("; last read: '"), std::string_view(" parsing '")}) {
        if (size_t at = text.find(quote); at != std::string_view::npos) text = text.substr(0, at);
    }
    std::string message(text);
    if (!message.starts_with("parse error at ")) message += fmt::format(" at byte {}", byte);
    return core::loggable_text(message, max_parser_message_bytes, core::CutMark::Ellipsis);
}

// The parser's own tree builder, which keeps the first error it meets instead of throwing it.
class SessionParser : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    explicit SessionParser(json& root) : json_sax_dom_parser(root, /*allow_exceptions=*/false) {}
    template <class Exception>
    bool parse_error(size_t byte, const std::string& /*token*/, const Exception& error) {
        if (!m_error) m_error = parser_message(error, byte);
        return false;
    }
    const std::optional<std::string>& error() const { return m_error; }

private:
    std::optional<std::string> m_error;
};

}  // namespace

Result<json> parse_session_text(std::string_view text) {
    if (core::json_nesting_depth(text) > max_session_nesting)
        return Error::msg("arrays and objects nested deeper than {} levels", max_session_nesting);
    json parsed;
    SessionParser parser(parsed);
    const bool read = json::sax_parse(text, &parser);
    if (parser.error()) return Error(*parser.error());
    if (!read) return Error("parse error");
    return parsed;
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
