/*
 * Shows file dialogs by running a separate program and reading the picked path from its standard
 * output. open_file and save_file only build the argument list; run_dialog then checks that a
 * dialog can be shown, runs the program under the runner's time limit, and turns its exit status
 * and output into a path, an empty result or an error. Nothing is kept between calls.
 */
#include "platform/file_dialog.h"

#include <cstdlib>
#include <unistd.h>
#include <sys/stat.h>

#include "core/subprocess.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

// A picked path is one line; anything longer than this is not a path.
constexpr size_t max_dialog_output_bytes = size_t{1} << 20;
// How much of the dialog's stderr an error quotes, from its end.
constexpr size_t quoted_stderr_bytes = 400;

// Changes only a to z, whatever the locale; other bytes, such as those of UTF-8 letters, pass
// through as they are.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// "Zip archive | *.zip *.ZIP": GTK matches patterns with case, so "Cat.PNG" needs its own.
std::string filter_argument(const FileFilter& filter) {
    std::string patterns;
    for (const std::string& extension : filter.extensions) {
        const std::string upper = upper_ascii(extension);
        patterns += fmt::format(" *.{}", extension);
        // "zip" adds " *.zip *.ZIP", while "001" has no letters to change and is listed once.
        if (upper != extension) patterns += fmt::format(" *.{}", upper);
    }
    return fmt::format("--file-filter={} |{}", filter.name, patterns);
}

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as unset.
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// Why no dialog can be shown, if so: nothing to show it on, or nothing to show it with.
Result<void> check_dialog_available(const FileDialogRunner& runner) {
    if (!has_display()) return Error::msg("no file dialog: neither DISPLAY nor WAYLAND_DISPLAY is set");
    // A name with a slash is taken as a path and not searched for on PATH.
    if (runner.program.find('/') != std::string::npos) {
        if (::access(runner.program.c_str(), X_OK) != 0)
            return Error::msg("no file dialog: {} cannot be run", runner.program);
        return ok();
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        // Without a colon this takes all that is left: "/usr/bin:/bin" gives "/usr/bin", then
        // "/bin", and the loop ends.
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / runner.program;
        struct stat st {};
        // X_OK also succeeds on a folder that may be entered, so the regular file test is needed;
        // stat follows links, so a link to the program counts.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return ok();
    }
    return Error::msg("no file dialog: {} is not on PATH", runner.program);
}

std::string stderr_tail(std::string_view err) {
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.remove_suffix(1);
    // Cut after the trimming, so that trailing line ends do not use up the quota; of 1000 bytes
    // the last 400 stay.
    if (err.size() > quoted_stderr_bytes) err = err.substr(err.size() - quoted_stderr_bytes);
    return std::string(err);
}

Result<std::optional<fs::path>> run_dialog(const FileDialogRunner& runner, std::vector<std::string> args) {
    TRY(check_dialog_available(runner));
    core::Command command;
    command.program = runner.program;
    command.args = std::move(args);
    core::RunOptions options;
    options.time_limit = runner.time_limit;
    options.max_output_bytes = max_dialog_output_bytes;
    auto output = core::Subprocess::run(command, options);
    // Nobody answered: the dialog was killed, and the user picked nothing.
    if (!output.ok() && output.error().kind() == ErrorKind::TimedOut) return std::optional<fs::path>{};
    if (!output.ok()) return std::move(output).error().context(fmt::format("running {}", runner.program));
    const core::ExitStatus& status = output->status;
    // zenity exits with 1 when the user cancels; tested before success(), or a cancel would be
    // reported as a failure.
    if (status.code == 1) return std::optional<fs::path>{};
    if (!status.success()) {
        const std::string tail = stderr_tail(output->err);
        return Error::msg("{} ended with {}{}{}", runner.program, status.to_string(), tail.empty() ? "" : ": ", tail);
    }
    std::string picked = std::move(output->out);
    // Takes off just the one line end the program adds, since a file name may itself end in a
    // newline.
    if (!picked.empty() && picked.back() == '\n') picked.pop_back();
    // System calls take paths as C strings and would stop at the NUL, reaching a different file
    // than the one named.
    if (picked.find('\0') != std::string::npos)
        return Error::msg("{} gave a path holding a NUL byte", runner.program);
    fs::path path(picked);
    // Also catches a successful exit with no output, as an empty path is not absolute.
    if (!path.is_absolute()) return Error::msg("{} gave a path that is not absolute: \"{}\"", runner.program, picked);
    return std::optional<fs::path>(std::move(path));
}

}  // namespace

Result<std::optional<fs::path>> open_file(std::string_view title, std::span<const FileFilter> filters,
                                          const FileDialogRunner& runner) {
    // The title shares one argument with its option, so a title that starts with dashes is not
    // read as an option.
    std::vector<std::string> args{"--file-selection", fmt::format("--title={}", title)};
    for (const FileFilter& filter : filters) args.push_back(filter_argument(filter));
    return run_dialog(runner, std::move(args));
}

Result<std::optional<fs::path>> save_file(std::string_view title, std::string_view suggested_name,
                                          const FileFilter& filter, const FileDialogRunner& runner) {
    std::vector<std::string> args{"--file-selection", fmt::format("--title={}", title), filter_argument(filter),
                                  "--save", "--confirm-overwrite", fmt::format("--filename={}", suggested_name)};
    return run_dialog(runner, std::move(args));
}

}  // namespace quorvane::platform
