#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// Open and save file dialogs, modal and synchronous, with no owner window and no starting
// folder. On Linux they are zenity, run by argv. The frame waits while one is open.
namespace quorvane::platform {

// A dialog nobody answers is closed after this long, as if cancelled.
constexpr std::chrono::seconds file_dialog_time_limit_s{600};

// One named filter: "Zip archive" with {"zip"}. Extensions without the dot, in lower case; the
// dialog shows each in lower and in upper case, since its patterns are case-sensitive.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// Which program shows the dialogs and how long one may stay open; tests shorten the limit.
struct FileDialogRunner {
    std::string program = "zenity";  // looked up on PATH unless it holds a "/"
    std::chrono::milliseconds time_limit = file_dialog_time_limit_s;
};

// The picked file, or nothing when the user cancelled (or the time limit closed the dialog).
// Errors: "no file dialog: …" when no display is set or the program is not on PATH; the
// program failing otherwise (its stderr's tail quoted); a picked path that is not absolute.
Result<std::optional<std::filesystem::path>> open_file(std::string_view title, std::span<const FileFilter> filters,
                                                       const FileDialogRunner& runner = {});
// As open_file, for a file to write; `suggested_name` fills the name field, and an existing
// file is only picked after the user confirmed replacing it.
Result<std::optional<std::filesystem::path>> save_file(std::string_view title, std::string_view suggested_name,
                                                       const FileFilter& filter, const FileDialogRunner& runner = {});

}  // namespace quorvane::platform
