#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

// The renames, links and deletes an update makes beside and inside the installation, each one
// step that a kill may come before. Staging, the install at exit and the recovery at start take
// every such step through one FileSteps (the update service's), so that one hook sees them all.
namespace quorvane::update {

enum class FileStep { Rename, Link, Remove };

// Called before every step with its path (and, for a rename or a link, where it goes); an error
// it gives becomes the step's failure and the step is not taken. Tests stop the process at a
// chosen step, or fail one.
using FileStepHook = std::function<std::error_code(FileStep, const std::filesystem::path& path,
                                                   const std::filesystem::path& to)>;

// The steps, with the hook they call first; none until one is set. Any thread.
class FileSteps {
public:
    FileSteps() = default;
    FileSteps(const FileSteps&) = delete;
    FileSteps& operator=(const FileSteps&) = delete;

    void set_hook(FileStepHook);

    // Gives the hook a step taken elsewhere (a saved file's own move into place).
    std::error_code before(FileStep, const std::filesystem::path& path, const std::filesystem::path& to = {}) const;
    // Moves `from` to `to`, replacing a file there in one step.
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // A second name `to` for the file `from` (a link is linked itself, never followed).
    std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // Deletes a file, a link or an empty folder; nothing there is success.
    std::error_code remove(const std::filesystem::path& path) const;
    // Deletes `path` with everything under it, deepest first, one entry at a time; a link is
    // deleted, never followed. True when nothing is left there. A `stop` that turns true ends it
    // early (false).
    bool remove_tree(const std::filesystem::path& path, const std::atomic<bool>* stop = nullptr) const;

private:
    mutable std::mutex m_mutex;
    FileStepHook m_hook;  // guarded by m_mutex; called outside it
};

// Whether anything, a dangling link included, is at `path`.
bool something_at(const std::filesystem::path& path);
// Whether `a` and `b` name one file (the same inode), neither followed through a link.
bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quorvane::update
