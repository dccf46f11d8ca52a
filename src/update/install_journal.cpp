/*
 * Turns the record of a file-by-file install into text and back, and saves and loads it, so that a
 * later start can finish or undo an install that was cut short. Writing goes from the journal
 * through escaped lines to an atomic save. Reading goes through a strict parser that refuses the
 * whole text at the first thing out of order, because its paths decide which files are moved or
 * deleted. Both directions share the key words, the escaping and the size limit, so a change to
 * one side needs the same change to the other.
 */
#include "update/install_journal.h"

#include <charconv>
#include <span>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/plain_name.h"
#include "core/read_file.h"
#include "update/file_steps.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view journal_head = "install journal = 1";
constexpr std::string_view installing_word = "installing";
constexpr std::string_view rolling_back_word = "rolling-back";

// Space, control bytes, bytes from 0x7f up and the escape sign itself are not kept, so an escaped
// value can hold neither a line break nor the " = " separator.
bool kept_as_is(unsigned char c) { return c > 0x20 && c < 0x7f && c != '%'; }

// Works byte by byte, so a name in any encoding survives: "a b%" becomes "a%20b%25", and a line
// break becomes "%0A".
std::string escaped(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (kept_as_is(c)) {
            out += char(c);
            continue;
        }
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Gives nothing for a byte that escaped() would not have left bare, or for a "%" without two hex
// digits after it.
std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            if (!kept_as_is(c)) return std::nullopt;
            out += char(c);
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= text.size()) return std::nullopt;
        const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // The end is checked as well, since from_chars accepts a single digit: "%4G" stops after
        // the 4 and is refused.
        if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
        out += char(value);
        i += 2;
    }
    return out;
}

// A path below the installation: relative, every component a plain name.
bool is_inside_path(const fs::path& path) {
    // An escaped "%00" decodes to a NUL, where a system call would end the path early and act on
    // another file.
    if (path.empty() || path.is_absolute() || path.native().find('\0') != std::string::npos) return false;
    for (const fs::path& part : path) {
        const std::string& name = part.native();
        // An empty component comes from a trailing slash, as in "lib/", which cannot name a file.
        if (name.empty() || name == "." || name == "..") return false;
    }
    return true;
}

// An installed file's name as Linux takes it: a "\\" is part of the name.
bool is_plain_name(std::string_view name) { return core::is_plain_name(name, {.backslash_separates = false}); }

Error torn(std::string_view why) { return Error::of(ErrorKind::InvalidData, "install journal: {}", why); }

}  // namespace

// The journal sits beside the staging folder, not in it, so it outlives that folder's removal:
// ".N.staged" would give ".N.installing".
fs::path install_journal_path(const fs::path& staging_dir) {
    fs::path journal = staging_dir;
    return journal.replace_extension("installing");
}

std::string install_journal_text(const InstallJournal& journal) {
    std::string text(journal_head);
    text += "\nstate = ";
    text += journal.phase == InstallPhase::Installing ? installing_word : rolling_back_word;
    text += "\nversion_name = " + escaped(journal.version_name);
    text += "\naside = " + escaped(journal.executable_aside);
    for (const JournalFile& file : journal.files)
        text += (file.replaces ? "\nreplace = " : "\nadd = ") + escaped(file.path.native());
    // The count comes last as the closing mark. A text cut off at an earlier line end lacks it,
    // and one that lost a file line disagrees with it, so neither parses.
    text += "\nfiles = " + std::to_string(journal.files.size()) + "\n";
    return text;
}

Result<InstallJournal> parse_install_journal(std::string_view text) {
    InstallJournal journal;
    bool head = false, state = false, name = false, aside = false, closed = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // Each line is written with its line break, so text without one at the end was cut off.
        if (end == std::string_view::npos) return torn("the last line is cut short");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (closed) return torn("a line after the file count");
        if (!head) {
            if (line != journal_head) return torn("not a journal this program wrote");
            head = true;
            continue;
        }
        const size_t equals = line.find(" = ");
        if (equals == std::string_view::npos) return torn("a line without \" = \"");
        const std::string_view key = line.substr(0, equals);
        const std::string_view raw = line.substr(equals + 3);
        if (key == "files") {
            size_t count = 0;
            const auto [last, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), count);
            // With two file lines read so far, only "files = 2" passes; trailing characters after
            // the number are refused too.
            if (ec != std::errc() || last != raw.data() + raw.size() || count != journal.files.size())
                return torn("the file count does not match its files");
            closed = true;
            continue;
        }
        std::optional<std::string> value = unescaped(raw);
        if (!value) return torn("a value that is not escaped as written");
        // The flags let each single key in once; a second one matches no branch and ends in the
        // refusal below.
        if (key == "state" && !state) {
            if (*value == installing_word) journal.phase = InstallPhase::Installing;
            else if (*value == rolling_back_word) journal.phase = InstallPhase::RollingBack;
            else return torn("an unknown state");
            state = true;
        } else if (key == "version_name" && !name) {
            journal.version_name = std::move(*value);
            name = true;
        } else if (key == "aside" && !aside) {
            // Empty is allowed: the install leaves the name so when no installed executable is
            // being replaced.
            if (!value->empty() && !is_plain_name(*value)) return torn("an aside name that is not a plain name");
            journal.executable_aside = std::move(*value);
            aside = true;
        } else if (key == "replace" || key == "add") {
            // The path is later joined to the installation, staging and aside folders, so one that
            // is absolute or climbs out with ".." must stop here.
            fs::path file(std::move(*value));
            if (!is_inside_path(file)) return torn("a file outside the installation");
            journal.files.push_back({std::move(file), key == "replace"});
        } else {
            return torn("an unknown or repeated key");
        }
    }
    // An empty text never enters the loop and is refused here.
    if (!head || !state || !name || !aside || !closed) return torn("a line is missing");
    return journal;
}

Result<void> write_install_journal(const fs::path& path, const InstallJournal& journal, const FileSteps& steps) {
    const std::string text = install_journal_text(journal);
    // The read uses the same limit, so a journal too long to be read back is refused before the
    // install moves any file.
    if (text.size() > max_install_journal_bytes)
        return Error::msg("the install journal would be {} bytes; the limit is {}", text.size(), max_install_journal_bytes);
    // The journal's own move into place is a step like the install's others.
    auto step = [&path, &steps](core::SaveStep at, const fs::path& staging) -> Result<void> {
        // The save's other stages pass unasked, as only its rename has a matching FileStep.
        if (at != core::SaveStep::Rename) return ok();
        if (std::error_code refused = steps.before(FileStep::Rename, staging, path))
            return Error::msg("moving {} over {}: {}", staging.string(), path.string(), refused.message());
        return ok();
    };
    return core::save_atomic(path, core::text_bytes(text), step);
}

Result<InstallJournal> read_install_journal(const fs::path& path) {
    const std::string text = TRY(core::read_regular_file(path, max_install_journal_bytes));
    return TRY_CTX(parse_install_journal(text), "reading {}", path.string());
}

}  // namespace quorvane::update
