#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/executor.h"
#include "core/result.h"

// Finding and changing text in a folder without reading it all: a literal search over its text
// files, file names by pattern, and an exact-substring edit of one file. The cores take plain
// folders and paths, so the shell's own search functions run them over the whole mods folder.
namespace quorvane::agent_tools {

// A file's first bytes that decide whether it is text: a NUL among them makes it binary.
constexpr size_t grep_sniff_bytes = 1024;
// Bigger files are skipped as unreadable: a search holds each file whole in memory.
constexpr uint64_t max_grep_file_bytes = uint64_t{16} << 20;
// A hit shows at most this much of its line, then " [cut; {n} bytes]": one line of a minified
// file would otherwise flood the conversation.
constexpr size_t max_grep_line_bytes = 1000;
// The grep tool's hit limit: its default, and the most a call may ask for.
constexpr uint64_t default_grep_hits = 50;
constexpr uint64_t max_grep_hits = 500;
// The glob tool names at most this many paths; its count line keeps the total.
constexpr size_t max_glob_listed = 1000;

struct GrepHit {
    std::string path;   // relative to the searched folder, '/' between components
    std::string text;   // the line without its line end, cut past max_grep_line_bytes
    uint64_t line = 0;  // from 1
};

// Shown each hit as it is found; true ends the search with that hit the last, as a full hit
// limit would: a caller whose answer has a size limit stops reading once it is reached.
using GrepEnough = std::function<bool(const GrepHit&)>;

// Every line of the folder's text files that holds `pattern` byte for byte, files in path order
// (compared component by component, so "a/x" comes before "a-b/x"), lines in file order, at most
// `max_hits` of them, fewer when `enough` says so; files after the one that ended the search are
// not read. Dot names, links, special files, files past max_grep_file_bytes, files with a NUL in
// their first grep_sniff_bytes and files that are not UTF-8 are skipped. Lines split at "\n", a
// "\r" before it dropped. An empty pattern finds nothing without touching the disk.
std::vector<GrepHit> grep_mod_files(const std::filesystem::path& folder, std::string_view pattern, uint64_t max_hits,
                                    const GrepEnough& enough = {});

// The folder's files (the same walk as grep_mod_files) whose '/'-separated relative paths
// glob_match accepts, sorted by their bytes.
std::vector<std::string> glob_mod_files(const std::filesystem::path& folder, std::string_view pattern);

struct EditOutcome {
    std::string old_string;
    std::string new_string;
    uint64_t replacements = 0;  // every occurrence with replace_all, else 1
};

enum class ReplaceAll { No, Yes };

// Replaces the single occurrence of `old_string` (non-empty) in the file at `path`, which lies
// inside `root`, or every non-overlapping one with ReplaceAll::Yes, and writes the file
// atomically through the folder's confined storage. Errors, by their message alone: "read {}:
// {}", "old_string not found in {}", "old_string matches {} times in {}. — pass replace_all=true
// or add more context", "write {}: {}", each with `path`. A refused edit leaves the file alone.
Result<EditOutcome> edit_file_replace(const std::filesystem::path& root, const std::filesystem::path& path,
                                      std::string_view old_string, std::string_view new_string, ReplaceAll);

// "- " and each line of the old text, then "+ " and each line of the new, a line feed after each.
std::string edit_diff_preview(const EditOutcome& outcome);

std::span<const ToolRow> search_tool_rows();

}  // namespace quorvane::agent_tools
