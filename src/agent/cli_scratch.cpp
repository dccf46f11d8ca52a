#include "agent/cli_scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fd.h"
#include "core/log.h"
#include "core/owned.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view log_target = "runtime::llm";

using core::Fd;
using core::Dir;

constexpr int dir_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders nested deeper than this inside the working folder are left in place (and logged): each
// level holds a descriptor open while its contents go.
constexpr int max_removal_depth = 128;


std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    const int copy = ::dup(fd);
    if (copy < 0) return names;
    Dir dir(::fdopendir(copy));
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// Removes entry `name` of the open folder `parent`: a folder with everything in it, anything else
// (a link included) as itself.
Result<void> remove_entry_at(int parent, const std::string& name, int depth) {
    Fd fd(::openat(parent, name.c_str(), dir_open_flags));
    if (!fd) {
        // Not a folder (or a link to one): the entry itself goes.
        if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(parent, name.c_str(), 0) == 0) return ok();
        if (errno == ENOENT) return ok();
        return Error::msg("{}: {}", name, errno_text(errno));
    }
    if (depth >= max_removal_depth) return Error::msg("{}: nested more than {} folders deep", name, max_removal_depth);
    for (const std::string& child : names_in(fd.get())) {
        struct stat st {};
        if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            TRY_CTX(remove_entry_at(fd.get(), child, depth + 1), "{}", name);
        } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
            return Error::msg("{}/{}: {}", name, child, errno_text(errno));
        }
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return Error::msg("{}: {}", name, errno_text(errno));
    return ok();
}

// Whether `folder` is still the private folder we made: a folder itself (no link), ours, 0700.
bool still_ours(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

}  // namespace

CliScratch::~CliScratch() { remove(); }

Result<fs::path> CliScratch::ensure_folder(std::string_view session_id) {
    if (m_folder && m_session_id == session_id && still_ours(*m_folder)) return *m_folder;
    remove();
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    // The system's text is the root cause, under what we were doing.
    if (ec) return Error(ec.message()).context("finding the temporary folder");
    std::string pattern = (temp / fmt::format("quorvane-codex-{}-XXXXXX", session_id)).string();
    // mkdtemp makes the folder 0700 with a name nobody could have guessed beforehand.
    if (::mkdtemp(pattern.data()) == nullptr)
        return Error(errno_text(errno)).context(fmt::format("making a working folder in {}", temp.string()));
    m_folder = fs::path(pattern);
    m_session_id = std::string(session_id);
    return *m_folder;
}

void CliScratch::remove() {
    if (!m_folder) return;
    const fs::path folder = std::move(*m_folder);
    m_folder.reset();
    Fd parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Result<void> removed = parent ? remove_entry_at(parent.get(), folder.filename().string(), 0)
                                  : Result<void>(Error::msg("{}", errno_text(errno)));
    if (!removed) log::warn(log_target, "removing the agent's working folder {} failed: {}", folder.string(), removed.error().to_string());
}

}  // namespace quorvane::agent
