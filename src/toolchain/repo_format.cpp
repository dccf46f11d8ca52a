/*
 * Pulls three settings out of a git config's text and decides whether a repository with those
 * settings can be worked on. parse_repository_format moves one Reader forward through the text,
 * remembers the current section, and stores matching values without judging them. format_refusal
 * then checks the stored values in a fixed order and returns a message for the first one outside
 * the supported set, or nothing. Malformed lines are skipped, so parsing itself reports no error.
 */
#include "toolchain/repo_format.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "core/ascii.h"

namespace quorvane::toolchain {
namespace {

// Counting '\r' as a blank lets files with CRLF line ends parse like plain ones: the '\r' before
// the newline is dropped from an unquoted value.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A cursor over the config text, for git's line grammar.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}
    bool done() const { return m_at >= m_text.size(); }
    // At the end of the text this gives NUL, which is no key character, blank or '=', so the loop
    // that gathers a key stops there without asking done().
    char peek() const { return done() ? '\0' : m_text[m_at]; }
    char next() { return done() ? '\0' : m_text[m_at++]; }
    void skip_blanks() {
        while (!done() && is_blank(peek())) ++m_at;
    }
    void skip_line() {
        while (!done() && next() != '\n') {
        }
    }

    // "[section]", "[section "sub"]" or "[section.sub]", the '[' already read: the section's
    // name lower-cased with its subsection (a subsection makes it none of ours).
    std::string section() {
        std::string name;
        while (!done() && peek() != ']' && peek() != '\n') name += next();
        if (peek() == ']') next();
        return core::ascii_lower(name);
    }

    // A key's value after the '=' (or none: the key alone means true), to the line's end.
    std::string value() {
        std::string out;
        // Unquoted blanks wait here until another character follows, which keeps inner blanks and
        // drops trailing ones: "a  b  # c" gives "a  b".
        std::string pending_blanks;
        bool quoted = false;
        skip_blanks();
        while (!done()) {
            const char c = next();
            if (c == '\n') break;   // an unclosed quote ends with its line too
            if (!quoted && (c == '#' || c == ';')) {
                skip_line();
                break;
            }
            if (is_blank(c) && !quoted) {
                if (!out.empty()) pending_blanks += c;
                continue;
            }
            out += pending_blanks;
            pending_blanks.clear();
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            const char escaped = next();
            switch (escaped) {
                case '\n': break;   // the value goes on in the next line
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'b': if (!out.empty()) out.pop_back(); break;
                default: out += escaped; break;
            }
        }
        return out;
    }

private:
    std::string_view m_text;
    size_t m_at = 0;
};

}  // namespace

// A later setting overwrites an earlier one, so the last occurrence of a key wins.
RepositoryFormat parse_repository_format(std::string_view config) {
    RepositoryFormat format;
    Reader in(config);
    std::string section;
    while (!in.done()) {
        in.skip_blanks();
        const char c = in.peek();
        if (c == '\n') {
            in.next();
            continue;
        }
        if (c == '#' || c == ';') {
            in.skip_line();
            continue;
        }
        if (c == '[') {
            in.next();
            section = in.section();
            continue;   // a key may follow on the same line
        }
        std::string key;
        while (is_key_char(in.peek())) key += in.next();
        // A line that starts with no key character is dropped whole; without this skip the cursor
        // would stay put and the loop would not end.
        if (key.empty()) {
            in.skip_line();
            continue;
        }
        key = core::ascii_lower(key);
        in.skip_blanks();
        std::string value = "true";
        if (in.peek() == '=') {
            in.next();
            value = in.value();
        } else {
            in.skip_line();
        }
        if (section == "core" && key == "repositoryformatversion") format.version = value;
        if (section == "extensions" && key == "objectformat") format.object_format = core::ascii_lower(value);
        if (section == "extensions" && key == "refstorage") format.ref_storage = core::ascii_lower(value);
    }
    return format;
}

std::optional<std::string> format_refusal(const RepositoryFormat& format) {
    int64_t version = -1;
    const auto [end, ec] = std::from_chars(format.version.data(), format.version.data() + format.version.size(), version);
    // The whole text must be a number: "1x" stops early, an empty text or the "true" of a key
    // without '=' does not parse, and an overflowing number sets ec. All are refused.
    const bool readable = ec == std::errc() && end == format.version.data() + format.version.size();
    if (!readable || version < 0 || version > 1)
        return fmt::format(
            "the repository's format version is {} (core.repositoryformatversion); the system reads and writes "
            "versions 0 and 1 only",
            format.version);
    // Checked whatever the version is, so a version 0 repository naming "sha256" is refused too.
    // The parser lower-cased the value, so "SHA1" passes.
    if (format.object_format != "sha1")
        return fmt::format(
            "the repository names its objects by {} (extensions.objectformat); the system reads and writes sha1 "
            "repositories only",
            format.object_format);
    if (format.ref_storage != "files")
        return fmt::format(
            "the repository keeps its refs as {} (extensions.refstorage); the system reads and writes ref files only",
            format.ref_storage);
    return std::nullopt;
}

}  // namespace quorvane::toolchain
