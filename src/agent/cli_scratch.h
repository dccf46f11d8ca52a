#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

// The working folder of the coding-agent programs: one private folder per agent session, made
// under the system's temporary folder (TMPDIR) as "quorvane-codex-{session id}-XXXXXX", 0700 and
// ours, so no other user can plant files in it or read what the programs leave there. Owned by
// the worker's state; used on the worker only.
namespace quorvane::agent {

class CliScratch {
public:
    CliScratch() = default;
    ~CliScratch();  // removes the folder
    CliScratch(const CliScratch&) = delete;
    CliScratch& operator=(const CliScratch&) = delete;

    // The folder of `session_id`, made when there is none yet, when it is gone or no longer a
    // private folder of ours, or when it belongs to another session (which is removed first).
    // An error's root cause is the system's text for why the folder could not be made.
    Result<std::filesystem::path> ensure_folder(std::string_view session_id);
    // Removes the folder and everything in it, never following a link; a failure is logged.
    void remove();

    const std::optional<std::filesystem::path>& folder() const { return m_folder; }

private:
    std::optional<std::filesystem::path> m_folder;
    std::string m_session_id;  // whose folder m_folder is
};

}  // namespace quorvane::agent
