#include "agent_tools/search_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "agent_tools/file_tools.h"
#include "core/bytes.h"
#include "core/fd.h"
#include "core/lines.h"
#include "core/owned.h"
#include "core/utf8.h"
#include "toolchain/file_walk.h"
#include "toolchain/mod_fs.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;

using core::Fd;

// Reads up to `count` bytes at `out`; fewer only at the end of the file or on an error.
size_t read_fully(int fd, char* out, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

// The file as text into `out` (its buffer reused from file to file), or false for a file the
// search skips. Opened without following a link or waiting on a FIFO; the first bytes are
// sniffed before the rest is read, so a binary file costs one small read.
bool read_searchable(const fs::path& file, std::string& out) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uint64_t size = uint64_t(st.st_size);
    if (size > max_grep_file_bytes) return false;
    out.resize(size_t(size));
    const size_t sniff = std::min<size_t>(out.size(), grep_sniff_bytes);
    size_t have = read_fully(fd.get(), out.data(), sniff);
    if (std::memchr(out.data(), 0, have) != nullptr) return false;
    if (have == sniff) have += read_fully(fd.get(), out.data() + sniff, out.size() - sniff);
    out.resize(have);
    return core::is_valid_utf8(out);
}

// The line shown for a hit: whole, or its first max_grep_line_bytes on a character boundary.
std::string shown_line(std::string_view line) {
    if (line.size() <= max_grep_line_bytes) return std::string(line);
    return fmt::format("{} [cut; {} bytes]", core::utf8_prefix(line, max_grep_line_bytes), line.size());
}

// Adds the lines of `text` that hold `pattern` to `hits` until it holds `max_hits` or `enough`
// says so, which gives true. The pattern is looked for in the whole text and the line found
// around each match, so a file without a match costs one scan.
bool grep_text(std::string_view text, std::string_view pattern, const std::string& path, uint64_t max_hits,
               const GrepEnough& enough, std::vector<GrepHit>& hits) {
    uint64_t line_number = 1;
    size_t counted_to = 0;  // line_number is the number of the line that starts here
    size_t from = 0;
    while (hits.size() < max_hits && from < text.size()) {
        const void* found = ::memmem(text.data() + from, text.size() - from, pattern.data(), pattern.size());
        if (found == nullptr) return false;
        const size_t at = size_t(static_cast<const char*>(found) - text.data());
        const size_t line_start = [&] {
            const size_t nl = text.rfind('\n', at == 0 ? 0 : at - 1);
            return at == 0 || nl == std::string_view::npos ? size_t(0) : nl + 1;
        }();
        size_t line_end = text.find('\n', at);
        const bool has_newline = line_end != std::string_view::npos;
        if (!has_newline) line_end = text.size();
        size_t text_end = line_end;
        if (has_newline && text_end > line_start && text[text_end - 1] == '\r') --text_end;
        if (at + pattern.size() > text_end) {
            // The match runs into the line end: this line may still hold it further on only if
            // the pattern could start later, which the next search finds.
            from = at + 1;
            continue;
        }
        line_number += uint64_t(std::count(text.begin() + counted_to, text.begin() + line_start, '\n'));
        counted_to = line_start;
        hits.push_back(GrepHit{path, shown_line(text.substr(line_start, text_end - line_start)), line_number});
        if (enough && enough(hits.back())) return true;
        from = has_newline ? line_end + 1 : text.size();
    }
    return false;
}

// The relative path text of a walked file: the folder's part removed, '/' kept between the rest.
std::string relative_text(const fs::path& folder, const fs::path& file) {
    std::string_view whole = file.native();
    std::string_view base = folder.native();
    whole.remove_prefix(std::min(base.size(), whole.size()));
    while (!whole.empty() && whole.front() == '/') whole.remove_prefix(1);
    return std::string(whole);
}

// Non-overlapping occurrences, scanning on behind each match.
uint64_t count_occurrences(std::string_view text, std::string_view needle) {
    uint64_t count = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

agent::ToolOutcome grep_tool(ToolContext& call) {
    const std::string pattern = text_arg_or_empty(call.args, "pattern");
    if (pattern.empty()) return "Error: empty pattern";
    const uint64_t max_hits = std::min(count_arg(call.args, "max_hits").value_or(default_grep_hits), max_grep_hits);
    const std::vector<GrepHit> hits = grep_mod_files(call.root, pattern, max_hits);
    if (hits.empty()) return fmt::format("No matches for: {}", pattern);
    std::string out = fmt::format("{} matches:\n", hits.size());
    for (const GrepHit& hit : hits) fmt::format_to(std::back_inserter(out), "{}:{}: {}\n", hit.path, hit.line, hit.text);
    return out;
}

agent::ToolOutcome glob_tool(ToolContext& call) {
    const std::string pattern = text_arg_or_empty(call.args, "pattern");
    if (pattern.empty()) return "Error: empty pattern";
    const std::vector<std::string> paths = glob_mod_files(call.root, pattern);
    if (paths.empty()) return fmt::format("No files matching: {}", pattern);
    std::string out = fmt::format("Matches ({}):", paths.size());
    const size_t listed = std::min(paths.size(), max_glob_listed);
    for (size_t i = 0; i < listed; ++i) {
        out += '\n';
        out += paths[i];
    }
    if (listed < paths.size()) fmt::format_to(std::back_inserter(out), "\n[{} more not shown]", paths.size() - listed);
    return out;
}

agent::ToolOutcome edit_file_tool(ToolContext& call) {
    const std::string old_string = text_arg_or_empty(call.args, "old_string");
    if (old_string.empty())
        return "Error: old_string cannot be empty. edit_file requires three parameters: path (file to edit), "
               "old_string (exact text to find), new_string (replacement text). Read the file first, then copy the "
               "exact substring you want to replace into old_string.";
    const std::string path = text_arg_or_empty(call.args, "path");
    const std::string new_string = text_arg_or_empty(call.args, "new_string");
    const bool replace_all = call.args.is_object() && call.args.contains("replace_all") &&
                             call.args["replace_all"].is_boolean() && call.args["replace_all"].get<bool>();
    auto resolved = toolchain::resolve_mod_write_path(call.root, path);
    if (!resolved) return fmt::format("Error: {}", resolved.error().message());
    auto outcome =
        edit_file_replace(call.root, *resolved, old_string, new_string, replace_all ? ReplaceAll::Yes : ReplaceAll::No);
    if (!outcome) return fmt::format("Error: {}", outcome.error().message());
    agent::ToolOutcome edited(fmt::format("Edited {} ({} replacement{}):\n{}", path, outcome->replacements,
                                          outcome->replacements == 1 ? "" : "s", edit_diff_preview(*outcome)));
    edited.needs_load = true;
    return edited;
}

constexpr ToolRow rows[] = {
    {"grep", NeedsTarget::Yes, grep_tool},
    {"glob", NeedsTarget::Yes, glob_tool},
    {"edit_file", NeedsTarget::Yes, edit_file_tool, WritesFiles::Yes},
};

}  // namespace

std::vector<GrepHit> grep_mod_files(const fs::path& folder, std::string_view pattern, uint64_t max_hits,
                                    const GrepEnough& enough) {
    std::vector<GrepHit> hits;
    if (pattern.empty() || max_hits == 0) return hits;
    std::vector<fs::path> files;
    toolchain::collect_files(folder, files);
    // fs::path compares component by component: a folder's files stay together.
    std::sort(files.begin(), files.end());
    // A pattern with a line feed can match no single line.
    if (pattern.find('\n') != std::string_view::npos) return hits;
    std::string text;
    for (const fs::path& file : files) {
        if (hits.size() >= max_hits) break;
        if (!read_searchable(file, text)) continue;
        if (grep_text(text, pattern, relative_text(folder, file), max_hits, enough, hits)) break;
    }
    return hits;
}

std::vector<std::string> glob_mod_files(const fs::path& folder, std::string_view pattern) {
    std::vector<fs::path> files;
    toolchain::collect_files(folder, files);
    std::vector<std::string> matched;
    for (const fs::path& file : files) {
        std::string relative = relative_text(folder, file);
        if (toolchain::glob_match(pattern, relative)) matched.push_back(std::move(relative));
    }
    std::sort(matched.begin(), matched.end());
    return matched;
}

Result<EditOutcome> edit_file_replace(const fs::path& root, const fs::path& path, std::string_view old_string,
                                      std::string_view new_string, ReplaceAll replace_all) {
    const std::string shown = path.string();
    auto read_error = [&](std::string_view why) { return Error::msg("read {}: {}", shown, why); };
    std::error_code ec;
    if (fs::is_directory(path, ec)) return read_error(std::strerror(EISDIR));
    auto at = locate_in_target(root, path);
    if (!at) return read_error(at.error().message());
    toolchain::ModFs files(at->root);
    auto bytes = files.read(at->relative);
    if (!bytes) return read_error(bytes.error().message());
    if (!*bytes) return read_error(std::strerror(ENOENT));
    const std::string text((*bytes)->begin(), (*bytes)->end());
    if (!core::is_valid_utf8(text)) return read_error("stream did not contain valid UTF-8");

    const uint64_t count = count_occurrences(text, old_string);
    if (count == 0) return Error::msg("old_string not found in {}", shown);
    if (count > 1 && replace_all == ReplaceAll::No)
        return Error::msg("old_string matches {} times in {}. \u2014 pass replace_all=true or add more context", count,
                          shown);
    // Sized before it is built: each occurrence may grow the file.
    const uint64_t grown = uint64_t(new_string.size()) * count;
    const uint64_t shrunk = uint64_t(old_string.size()) * count;
    const uint64_t result_bytes = uint64_t(text.size()) - shrunk + grown;
    if (result_bytes > toolchain::max_mod_file_bytes)
        return Error::msg("write {}: the edited file would be {} bytes; the limit is {}", shown, result_bytes,
                          toolchain::max_mod_file_bytes);
    std::string edited;
    edited.reserve(size_t(result_bytes));
    size_t from = 0;
    for (size_t hit = text.find(old_string); hit != std::string::npos; hit = text.find(old_string, from)) {
        edited.append(text, from, hit - from);
        edited.append(new_string);
        from = hit + old_string.size();
    }
    edited.append(text, from);
    // The path was checked before its new content was known.
    TRY(toolchain::check_git_content(at->relative, edited));
    if (auto written = files.write(at->relative, core::text_bytes(edited)); !written)
        return Error::msg("write {}: {}", shown, written.error().message());
    return EditOutcome{std::string(old_string), std::string(new_string), replace_all == ReplaceAll::Yes ? count : 1};
}

std::string edit_diff_preview(const EditOutcome& outcome) {
    std::string out;
    for (std::string_view line : core::lines(outcome.old_string)) fmt::format_to(std::back_inserter(out), "- {}\n", line);
    for (std::string_view line : core::lines(outcome.new_string)) fmt::format_to(std::back_inserter(out), "+ {}\n", line);
    return out;
}

std::span<const ToolRow> search_tool_rows() { return rows; }

}  // namespace quorvane::agent_tools
