/*
 * Builds a desktop entry for a link scheme and makes it the default handler. Registration checks
 * the values and composes the text, saves the file, and only then runs the xdg-mime program, which
 * is given the entry by file name. Text values pass through a check and then an escape, and the
 * executable path gets a second layer of quoting for the Exec line. Failures come back as errors
 * at the step where they happen.
 */
#include "platform/url_scheme.h"

#include <cstdlib>
#include <span>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/subprocess.h"
#include "core/utf8.h"

namespace quorvane::platform {
namespace fs = std::filesystem;

namespace {

// What xdg-mime says on stderr is quoted in the error, this much of it at most.
constexpr size_t max_quoted_stderr_bytes = 512;

// A desktop-entry string value: backslash and the three blanks a line cannot hold are escaped.
std::string escape_string_value(std::string_view value) {
    // One pass over the input, so the backslashes added here are not escaped again.
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// Values must be UTF-8 text, and no escape exists for the other control characters.
Result<void> check_value(std::string_view what, std::string_view value) {
    // Text that sanitising would change is refused rather than altered, because a changed path
    // would name another file.
    if (core::sanitize_utf8(value) != value) return Error::msg("the {} is not UTF-8 text", what);
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7F)
            return Error::msg("the {} holds control character {:#04x}", what, byte);
    }
    return ok();
}

// Keeps the end of the text: of 600 bytes with a limit of 512, the first 88 go. Sanitising comes
// last because the cut can fall inside a multi-byte character.
std::string tail(std::string_view text, size_t max_bytes) {
    if (text.size() > max_bytes) text.remove_prefix(text.size() - max_bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return core::sanitize_utf8(text);
}

}  // namespace

// Two layers, applied in the reverse of the order a reader undoes them. For a$b the quoting gives
// "a\$b", and the string escape then doubles the backslash to "a\\$b". A single backslash in a
// path therefore ends up as four, while a percent sign is only doubled.
std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return escape_string_value(quoted);
}

Result<std::string> desktop_entry_text(const UrlSchemeHandler& handler) {
    TRY(check_value("name", handler.name));
    TRY(check_value("comment", handler.comment));
    TRY(check_value("executable path", handler.exe.native()));
    if (handler.icon) TRY(check_value("icon path", handler.icon->native()));
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + escape_string_value(handler.name) + "\n";
    text += "Comment=" + escape_string_value(handler.comment) + "\n";
    // %u: the link the program is opened with, as one argument.
    text += "Exec=" + desktop_exec_argument(handler.exe.native()) + " %u\n";
    if (handler.icon) text += "Icon=" + escape_string_value(handler.icon->native()) + "\n";
    text += "MimeType=x-scheme-handler/" + handler.scheme + ";\n";
    // A link handler, not a launcher: menus leave it out.
    text += "NoDisplay=true\nTerminal=false\n";
    return text;
}

Result<fs::path> user_applications_dir() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // An empty or relative value fails the test on its first character and falls through to HOME.
    if (data_home != nullptr && data_home[0] == '/') return fs::path(data_home) / "applications";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home) / ".local" / "share" / "applications";
    return Error::msg("no applications folder: XDG_DATA_HOME and HOME are unset");
}

Result<void> register_url_scheme(const UrlSchemeHandler& handler, const fs::path& applications_dir,
                                 const std::string& xdg_mime, std::chrono::milliseconds time_limit) {
    const std::string file_name = handler.entry_id + ".desktop";
    const std::string text = TRY(desktop_entry_text(handler));
    const fs::path file = applications_dir / file_name;
    // If xdg-mime fails later, this file stays in place; nothing here removes it.
    TRY_CTX(core::save_atomic(file, core::text_bytes(text)),
            "writing {}", file.string());

    core::Command command;
    command.program = xdg_mime;
    command.args = {"default", file_name, "x-scheme-handler/" + handler.scheme};
    core::RunOptions options;
    options.time_limit = time_limit;
    auto output = TRY_CTX(core::Subprocess::run(command, options), "running {}", xdg_mime);
    if (!output.status.success()) {
        // The end of stderr is quoted, and the colon before it is left out when there is nothing
        // to quote.
        std::string err = tail(output.err, max_quoted_stderr_bytes);
        return Error::msg("{} default ended with {}{}{}", xdg_mime, output.status.to_string(), err.empty() ? "" : ": ",
                          err);
    }
    return ok();
}

}  // namespace quorvane::platform
