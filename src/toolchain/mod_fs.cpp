#include "toolchain/mod_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "core/debug_text.h"
#include "core/fd.h"
#include "core/owned.h"
#include "core/read_file.h"
#include "core/root_paths.h"
#include "core/utf8.h"
#include "toolchain/git_names.h"
#include "toolchain/lock_owner.h"

namespace quorvane::toolchain {
namespace fs = std::filesystem;

namespace {

using core::Fd;
using core::Dir;

Error escape_error(std::string_view path) {
    return Error::of(ErrorKind::PermissionDenied, "path escapes mods directory: {}", path);
}

// Where an open descriptor really is: the kernel's own path for it, after every link.
Result<fs::path> path_of_fd(int fd) {
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return Error::from_errno(errno, fmt::format("reading {}", link));
    target.resize(static_cast<size_t>(n));
    return fs::path(target);
}

// The second half of check-then-open: what was opened must still lie under the root, whatever
// was swapped in after the path was resolved.
Result<void> check_within(int fd, const fs::path& canonical_root, std::string_view path) {
    const fs::path where = TRY(path_of_fd(fd));
    if (!core::lies_within(where, canonical_root)) return escape_error(path);
    return ok();
}

struct Resolved {
    fs::path root;   // canonical
    fs::path path;   // canonical where it exists, below root
};

// The folder part and the final name of a checked relative path.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

enum class Create { No, Yes };

// Opens `folder` (resolved, below `root`) by walking down from the root one name at a time
// without following any link, creating what is missing when asked. The resolved path holds no
// links, so meeting one means something was swapped in: the walk then fails.
Result<Fd> open_resolved_folder(const Resolved& at, Create create, std::string_view shown) {
    if (create == Create::Yes) {
        std::error_code ec;
        fs::create_directories(at.root, ec);   // the root is ours, not the caller's text
        if (ec) return Error(error_kind_of_errno(ec.value()),
                             fmt::format("creating folder {}: {}", at.root.string(), ec.message()));
    }
    Fd fd(::open(at.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::from_errno(errno, fmt::format("opening {}", at.root.string()));
    const fs::path below = at.path.lexically_relative(at.root);
    for (const auto& part : below) {
        if (part.empty() || part == ".") continue;
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(fd.get(), part.c_str(), flags);
        if (next < 0 && errno == ENOENT && create == Create::Yes) {
            if (::mkdirat(fd.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
                return Error::from_errno(errno, fmt::format("creating folder for {}", shown));
            next = ::openat(fd.get(), part.c_str(), flags);
        }
        if (next < 0) {
            if (errno == ELOOP) return escape_error(shown);
            return Error::from_errno(errno, fmt::format("opening folder of {}", shown));
        }
        fd.reset(next);
    }
    TRY(check_within(fd.get(), at.root, shown));
    return fd;
}

enum class EntryType { File, Folder, Other };

// Without following links: a link is Other, whatever it points to.
Result<EntryType> entry_type(DIR* dir, const dirent& entry) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Error::from_errno(errno, fmt::format("reading metadata of {}", entry.d_name));
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    return type == DT_DIR ? EntryType::Folder : type == DT_REG ? EntryType::File : EntryType::Other;
}

// Whether a folder below the start is another repository's: it holds a ".git" of any kind, or
// is laid out as one. Looked up without following links.
bool holds_repository(int folder) {
    auto holds = [folder](std::string_view name) {
        struct stat st {};
        return ::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    return holds(".git") || is_repository_layout(holds);
}

// The walk of walk_files from an open folder, depth first with an explicit stack of open
// listings, so a deep tree costs descriptors, not call stack.
Result<void> walk_folder(Fd folder, std::string prefix, std::vector<std::string>& out, GitData git_data) {
    struct Frame {
        Dir dir;
        std::string prefix;   // relative path of the folder, ending in '/' unless empty
    };
    std::vector<Frame> stack;
    DIR* first = ::fdopendir(folder.get());
    if (first == nullptr) return Error::from_errno(errno, fmt::format("listing {}", prefix));
    folder.release();
    stack.push_back(Frame{Dir(first), std::move(prefix)});
    while (!stack.empty()) {
        DIR* dir = stack.back().dir.get();
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) return Error::from_errno(errno, fmt::format("listing {}", stack.back().prefix));
            stack.pop_back();
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (git_data == GitData::WorkTree && is_git_reserved_name(name)) continue;
        const EntryType type = TRY(entry_type(dir, *entry));
        std::string path = stack.back().prefix + std::string(name);
        if (type == EntryType::Folder) {
            const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) return Error::from_errno(errno, fmt::format("opening folder {}", path));
            if (git_data == GitData::WorkTree && holds_repository(child)) {
                ::close(child);
                continue;
            }
            DIR* listing = ::fdopendir(child);
            if (listing == nullptr) {
                const int err = errno;
                ::close(child);
                return Error::from_errno(err, fmt::format("listing {}", path));
            }
            stack.push_back(Frame{Dir(listing), path + "/"});
            continue;
        }
        // A save in progress stages its bytes beside the target; they are nobody's file yet.
        if (type != EntryType::File || core::is_save_staging_name(name) || is_owned_name(name) ||
            !core::is_valid_utf8(path))
            continue;
        out.push_back(std::move(path));
    }
    return ok();
}

}  // namespace

PathFault lexical_path_fault(std::string_view path) {
    if (path.empty()) return PathFault::Empty;
    if (path.front() == '/' || path.front() == '\\') return PathFault::Absolute;
    if (path.find('\\') != std::string_view::npos) return PathFault::Backslash;
    if (path.size() >= 2 && path[1] == ':') return PathFault::DriveLetter;
    if (!core::is_valid_utf8(path)) return PathFault::NotUtf8;
    bool plain_segment = false;
    size_t start = 0;
    while (true) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "..") return PathFault::ParentSegment;
        plain_segment = plain_segment || segment.empty() || segment == ".";
        if (end == path.size()) break;
        start = end + 1;
    }
    if (plain_segment) return PathFault::PlainSegment;
    // A NUL would cut the name short at every system call.
    if (path.find('\0') != std::string_view::npos) return PathFault::Nul;
    return PathFault::None;
}

Result<std::string> validate_rel_path(std::string_view path) {
    auto invalid = [](std::string message) { return Error(ErrorKind::InvalidInput, std::move(message)); };
    switch (lexical_path_fault(path)) {
        case PathFault::None: return std::string(path);
        case PathFault::Empty: return invalid("empty path");
        case PathFault::Absolute: return invalid("absolute path not allowed");
        case PathFault::Backslash: return invalid("use '/' as separator");
        case PathFault::DriveLetter: return invalid("drive letter not allowed");
        case PathFault::NotUtf8: return invalid("path is not valid UTF-8");
        case PathFault::ParentSegment:
        case PathFault::PlainSegment: return invalid(fmt::format("unsafe path segment in {}", core::debug_text(path)));
        case PathFault::Nul: return invalid(fmt::format("NUL byte in path {}", core::debug_text(path)));
    }
    return invalid("unsafe path");
}

namespace {
Result<Resolved> resolve(const fs::path& root, std::string_view path) {
    TRY(validate_rel_path(path));
    fs::path canonical_root = TRY(core::canonicalize_lenient(root));
    fs::path resolved = TRY(core::resolve_within_root(canonical_root, path));
    return Resolved{std::move(canonical_root), std::move(resolved)};
}

// A folder as the operations take it: the empty path is the root itself.
Result<Resolved> resolve_folder(const fs::path& root, std::string_view folder) {
    if (!folder.empty()) return resolve(root, folder);
    fs::path canonical_root = TRY(core::canonicalize_lenient(root));
    return Resolved{canonical_root, canonical_root};
}

// The resolved folder of a checked path's parent (the root for a top-level name).
Result<Resolved> resolve_parent(const fs::path& root, std::string_view path) {
    return resolve_folder(root, split_last(path).first);
}
}  // namespace

Result<std::optional<std::vector<uint8_t>>> ModFs::read(std::string_view path) {
    const Resolved at = TRY(resolve(m_root, path));
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    Fd fd(::open(at.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::vector<uint8_t>>();
        if (errno == ELOOP) return escape_error(path);   // the final name became a link
        return Error::from_errno(errno, fmt::format("opening {}", path));
    }
    TRY(check_within(fd.get(), at.root, path));
    core::ReadFileFailure why;
    auto bytes = core::read_regular_file_at(fd.get(), path, max_mod_file_bytes, &why);
    if (!bytes.ok()) {
        if (why.cause == core::ReadFileFailure::Cause::NotRegular)
            return Error::of(ErrorKind::InvalidInput, "not a regular file: {}", path);
        if (why.cause == core::ReadFileFailure::Cause::TooLarge)
            return Error::of(ErrorKind::InvalidData, "file {} is {} bytes; the limit is {}", path, why.size,
                             max_mod_file_bytes);
        return std::move(bytes).error();
    }
    return std::optional<std::vector<uint8_t>>(std::in_place, bytes->begin(), bytes->end());
}

Result<void> ModFs::write(std::string_view path, std::span<const uint8_t> bytes, Flush flush, Staging staging) {
    const Resolved at = TRY(resolve(m_root, path));
    const Resolved folder{at.root, at.path.parent_path()};
    const Fd dir = TRY(open_resolved_folder(folder, Create::Yes, path));
    const std::string owned = staging == Staging::Owned ? next_owned_name() : std::string();
    return core::save_atomic_at(dir.get(), at.path.filename().native(), bytes, flush, folder.path, m_fault,
                                core::SaveMode::KeepTarget, {.staging_name = owned});
}

bool ModFs::exists(std::string_view path) {
    auto at = resolve(m_root, path);
    if (!at.ok()) return false;
    // O_PATH: only the metadata is wanted, and a FIFO is not opened for reading.
    Fd fd(::open(at->path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !check_within(fd.get(), at->root, path).ok()) return false;
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> ModFs::remove(std::string_view path) {
    TRY(resolve(m_root, path));
    const Resolved folder = TRY(resolve_parent(m_root, path));
    auto dir = open_resolved_folder(folder, Create::No, path);
    if (!dir.ok()) {
        if (dir.error().kind() == ErrorKind::NotFound) return ok();
        return std::move(dir).error();
    }
    // The final name unresolved: a link is removed itself, never its target.
    const std::string name(split_last(path).second);
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return Error::from_errno(errno, fmt::format("removing {}", path));
    return ok();
}

Result<std::vector<std::string>> ModFs::list(std::string_view folder, GitData git_data) {
    const Resolved at = TRY(resolve_folder(m_root, folder));
    std::vector<std::string> out;
    Fd fd(::open(at.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return out;   // missing or unreadable: nothing to list
    TRY(check_within(fd.get(), at.root, folder));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return out;
    if (S_ISREG(st.st_mode)) {
        if (!folder.empty()) out.emplace_back(folder);
        return out;
    }
    if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR, fmt::format("listing {}", folder));
    TRY(walk_folder(std::move(fd), folder.empty() ? std::string() : std::string(folder) + "/", out, git_data));
    return out;
}

Result<void> ModFs::rename(std::string_view from, std::string_view to) {
    TRY(resolve(m_root, from));
    const Resolved target = TRY(resolve(m_root, to));
    const Resolved source_folder = TRY(resolve_parent(m_root, from));
    auto source_dir = open_resolved_folder(source_folder, Create::No, from);
    if (!source_dir.ok()) {
        if (source_dir.error().kind() == ErrorKind::NotFound) return Error(ErrorKind::NotFound, std::string(from));
        return std::move(source_dir).error();
    }
    const std::string source_name(split_last(from).second);
    struct stat st {};
    if (::fstatat(source_dir->get(), source_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Error(ErrorKind::NotFound, std::string(from));
        return Error::from_errno(errno, fmt::format("reading metadata of {}", from));
    }
    if (S_ISDIR(st.st_mode)) return Error::of(ErrorKind::InvalidInput, "not a file: {}", from);

    auto copy_and_remove = [&]() -> Result<void> {
        auto bytes = TRY(read(from));
        if (!bytes) return Error(ErrorKind::NotFound, std::string(from));
        TRY(write(to, *bytes));
        return remove(from);
    };
    // A link moves as what it shows: the destination gets the content, the link goes.
    if (S_ISLNK(st.st_mode)) return copy_and_remove();

    const Resolved target_folder{target.root, target.path.parent_path()};
    const Fd target_dir = TRY(open_resolved_folder(target_folder, Create::Yes, to));
    const std::string target_name = target.path.filename().native();
    if (::renameat(source_dir->get(), source_name.c_str(), target_dir.get(), target_name.c_str()) == 0) return ok();
    if (errno == EXDEV) return copy_and_remove();   // another file system mounted inside the root
    return Error::from_errno(errno, fmt::format("moving {} to {}", from, to));
}

Result<void> ModFs::make_folder(std::string_view path) {
    const Resolved at = TRY(resolve(m_root, path));
    TRY(open_resolved_folder(at, Create::Yes, path));
    return ok();
}

Result<Fd> ModFs::open_folder(std::string_view folder) {
    return open_resolved_folder(TRY(resolve_folder(m_root, folder)), Create::No, folder);
}

Result<void> ModFs::sync() {
    const fs::path root = TRY(core::canonicalize_lenient(m_root));
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::from_errno(errno, fmt::format("opening {}", root.string()));
    if (::syncfs(fd.get()) != 0) return Error::from_errno(errno, fmt::format("flushing {}", root.string()));
    return ok();
}

Result<fs::path> ModFs::locate(std::string_view folder) { return TRY(resolve_folder(m_root, folder)).path; }

Result<void> require_folder(ModStorage& storage, std::string_view folder) {
    auto opened = storage.open_folder(folder);
    if (opened) return ok();
    if (opened.error().kind() == ErrorKind::NotFound)
        return Error::of(ErrorKind::NotFound, "the folder {} is gone (deleted or renamed while in use); nothing was written",
                         folder.empty() ? std::string_view(".") : folder);
    return std::move(opened).error();
}

Result<void> walk_files(const fs::path& base, const fs::path& start, std::vector<std::string>& out) {
    const std::string relative = start.lexically_relative(base).generic_string();
    const std::string prefix = relative.empty() || relative == "." ? std::string() : relative;
    struct stat st {};
    if (::stat(start.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (core::is_valid_utf8(prefix)) out.push_back(prefix);
        return ok();
    }
    Fd fd(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Error::from_errno(errno, fmt::format("listing {}", start.string()));
    return walk_folder(std::move(fd), prefix.empty() ? prefix : prefix + "/", out, GitData::Include);
}

}  // namespace quorvane::toolchain
