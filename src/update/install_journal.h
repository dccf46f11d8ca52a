#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "update/file_steps.h"

// The install journal: what a file-by-file install is about to do, written beside the
// installation before its first move and removed only once the install or its rollback is
// whole. A start that finds one knows an install was cut short, and which files it moved.
namespace quorvane::update {

enum class InstallPhase { Installing, RollingBack };

// One staged file, relative to the staging directory and to the installation.
struct JournalFile {
    std::filesystem::path path;
    // Whether it replaces an installed file, which goes aside; else it is added. Undoing the one
    // puts the old file back, undoing the other deletes the new one.
    bool replaces = false;
    friend bool operator==(const JournalFile&, const JournalFile&) = default;
};

struct InstallJournal {
    // Once a rollback has begun some new files are gone, so it is only ever carried on.
    InstallPhase phase = InstallPhase::Installing;
    std::string version_name;
    // The name in the installation's folder the running executable was put aside under
    // (".E.old", ".E.old.2", …); empty when the install replaces no executable.
    std::string executable_aside;
    // In the order they are installed.
    std::vector<JournalFile> files;
    friend bool operator==(const InstallJournal&, const InstallJournal&) = default;
};

// A journal's text is held to this when read; an install whose journal would be longer is
// refused before it moves anything.
constexpr size_t max_install_journal_bytes = size_t{64} << 20;

// ".N.installing": the staging directory with its extension replaced.
std::filesystem::path install_journal_path(const std::filesystem::path& staging_dir);

// The journal's text: one "key = value" line each ("replace = R" or "add = R" for a file), a
// value's bytes outside printable ASCII (and "%") written as "%XX", and a closing line with the
// file count.
std::string install_journal_text(const InstallJournal&);
// The journal back from its text; an error for anything torn, unknown or unsafe: a file path
// that is absolute or climbs out with "..", an aside name that is not a plain name.
Result<InstallJournal> parse_install_journal(std::string_view text);

// Writes the journal whole and flushed, replacing an older one; its move into place is one of
// `steps`.
Result<void> write_install_journal(const std::filesystem::path& path, const InstallJournal&,
                                   const FileSteps& steps = {});
Result<InstallJournal> read_install_journal(const std::filesystem::path& path);

}  // namespace quorvane::update
