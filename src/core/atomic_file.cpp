#include "core/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "core/fd.h"
#include "core/owned.h"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;

// Large values are written in pieces so that no single write call is asked for more than this.
constexpr size_t save_write_chunk_bytes = size_t{1} << 20;

// One counter for every save of the process; the process id in the name keeps two running
// instances apart.
std::atomic<uint64_t> g_staging_counter{0};

// Staging names leave the target's name out: a name of up to 255 bytes, the most a folder
// entry takes, must still have a staging name beside it. This prefix, a process id and a
// 64-bit counter need at most 38 bytes.
constexpr std::string_view save_staging_prefix = ".qvtmp.";

Error os_error(std::string_view what, const fs::path& file, int err) {
    return Error::from_errno(err, fmt::format("{} {}", what, file.string()));
}

void note(SaveFailure* why, SaveStep step, int err) {
    if (why) *why = SaveFailure{step, err};
}

Result<void> run_fault(const SaveFault& fault, SaveStep step, const fs::path& staging, SaveFailure* why = nullptr) {
    if (!fault) return ok();
    auto injected = fault(step, staging);
    if (!injected.ok()) note(why, step, 0);
    return injected;
}

// The errno of a step that failed, noted, as the error that names the step and the file.
Error step_error(SaveFailure* why, SaveStep step, std::string_view what, const fs::path& file, int err) {
    note(why, step, err);
    return os_error(what, file, err);
}

// Creates a staging file that did not exist before. O_EXCL with O_NOFOLLOW never opens what
// someone else put under the name, a symlink included: a taken name just moves on to the next.
Result<std::pair<Fd, std::string>> reserve_staging(int dir_fd, const fs::path& shown_dir,
                                                   const SaveFault& fault, mode_t create_mode,
                                                   const SaveOptions& options = {}) {
    if (!options.staging_name.empty()) {
        std::string staging(options.staging_name);
        TRY(run_fault(fault, SaveStep::Reserve, shown_dir / staging, options.why));
        // The name is ours alone: what an earlier save left there goes. unlinkat refuses a
        // folder, and a link is removed itself, never followed.
        (void)::unlinkat(dir_fd, staging.c_str(), 0);
        int fd = ::openat(dir_fd, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
        if (fd >= 0) return std::pair{Fd(fd), std::move(staging)};
        return step_error(options.why, SaveStep::Reserve, "creating staging file", shown_dir / staging, errno);
    }
    for (int attempt = 0; attempt < max_save_staging_attempts; ++attempt) {
        std::string staging = next_staging_name();
        TRY(run_fault(fault, SaveStep::Reserve, shown_dir / staging, options.why));
        int fd = ::openat(dir_fd, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
        if (fd >= 0) return std::pair{Fd(fd), std::move(staging)};
        if (errno == EEXIST) continue;
        return step_error(options.why, SaveStep::Reserve, "creating staging file", shown_dir / staging, errno);
    }
    note(options.why, SaveStep::Reserve, EEXIST);
    return Error::msg("could not reserve save staging file");
}

Result<void> write_all(int fd, std::span<const uint8_t> bytes, const fs::path& staging,
                       const SaveFault& fault, SaveFailure* why = nullptr) {
    size_t done = 0;
    while (done < bytes.size()) {
        TRY(run_fault(fault, SaveStep::Write, staging, why));
        size_t chunk = std::min(bytes.size() - done, save_write_chunk_bytes);
        ssize_t n = ::write(fd, bytes.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return step_error(why, SaveStep::Write, "writing", staging, errno);
        }
        if (n == 0) {
            note(why, SaveStep::Write, 0);
            return Error::msg("writing {}: no progress", staging.string());
        }
        done += static_cast<size_t>(n);
    }
    // An empty value still passes through the hook, so every save has a write step.
    if (bytes.empty()) TRY(run_fault(fault, SaveStep::Write, staging, why));
    return ok();
}

struct SaveTarget {
    int dir_fd;
    std::string_view name;
    const fs::path& shown_dir;
    std::optional<mode_t> mode;   // what the new file gets: the replaced file's bits, or 0600
};

constexpr mode_t private_file_mode = 0600;

// From a reserved staging file to the replaced target. The caller removes the staging file when
// this fails.
Result<void> fill_and_move(Fd& fd, const std::string& staging, const SaveTarget& target,
                           std::span<const uint8_t> bytes, Flush flush, const SaveFault& fault, SaveFailure* why) {
    const fs::path shown_staging = target.shown_dir / staging;
    if (target.mode) {
        TRY(run_fault(fault, SaveStep::Permissions, shown_staging, why));
        if (::fchmod(fd.get(), *target.mode) != 0)
            return step_error(why, SaveStep::Permissions, "setting permissions of", shown_staging, errno);
    }
    TRY(write_all(fd.get(), bytes, shown_staging, fault, why));
    if (flush == Flush::Yes) {
        TRY(run_fault(fault, SaveStep::Sync, shown_staging, why));
        if (::fsync(fd.get()) != 0) return step_error(why, SaveStep::Sync, "flushing", shown_staging, errno);
    }
    // close can report a late write error (network file systems); it must not pass as success.
    if (::close(fd.release()) != 0) return step_error(why, SaveStep::Sync, "closing", shown_staging, errno);
    TRY(run_fault(fault, SaveStep::Rename, shown_staging, why));
    const std::string name(target.name);
    if (::renameat(target.dir_fd, staging.c_str(), target.dir_fd, name.c_str()) != 0) {
        int err = errno;
        note(why, SaveStep::Rename, err);
        return Error(error_kind_of_errno(err), fmt::format("moving {} over {}: {}", shown_staging.string(),
                                                           (target.shown_dir / name).string(), errno_text(err)));
    }
    return ok();
}

Result<void> save_into(const SaveTarget& target, std::span<const uint8_t> bytes, Flush flush,
                       const SaveFault& fault, const SaveOptions& options = {}) {
    // A file that ends 0600 is created so: its bytes are never readable by others, not even
    // between the creation and the chmod.
    const mode_t create_mode = target.mode == private_file_mode ? private_file_mode : 0666;
    auto [fd, staging] =
        TRY(reserve_staging(target.dir_fd, target.shown_dir, fault, create_mode, options));
    auto moved = fill_and_move(fd, staging, target, bytes, flush, fault, options.why);
    if (!moved.ok()) {
        fd.reset();
        ::unlinkat(target.dir_fd, staging.c_str(), 0);
        return moved;
    }
    // Makes the rename itself durable. The new content is already in place when this runs, so a
    // failure here cannot be undone and is not reported as a failed save.
    if (flush == Flush::Yes) (void)::fsync(target.dir_fd);
    return ok();
}

// The digits ending `text` after a '.': true with `cut` at that '.'.
bool ends_in_dot_number(std::string_view text, size_t& cut) {
    size_t start = text.size();
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    if (start == text.size() || start == 0 || text[start - 1] != '.') return false;
    cut = start - 1;
    return true;
}

bool is_one_entry(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Moves the staging file onto `name` unless something holds that name: 0, or the errno (EEXIST
// for a taken name). `move` turns to Link for good once the file system refuses the flag.
int move_no_replace(int dir_fd, const std::string& staging, const std::string& name, NoReplaceMove& move) {
    if (move == NoReplaceMove::Rename) {
        if (::renameat2(dir_fd, staging.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
        // File systems without the flag answer EINVAL, kernels without the call ENOSYS.
        if (errno != EINVAL && errno != ENOSYS) return errno;
        move = NoReplaceMove::Link;
    }
    if (::linkat(dir_fd, staging.c_str(), dir_fd, name.c_str(), 0) != 0) return errno;
    // The file is in place under its name; a staging name that cannot be removed is only a
    // second name for it, which listings know to skip.
    (void)::unlinkat(dir_fd, staging.c_str(), 0);
    return 0;
}

Result<std::string> move_onto_free_name(int dir_fd, const std::string& staging, const fs::path& dir,
                                        const NameCandidates& names, NoReplaceMove move,
                                        const SaveFault& fault) {
    const fs::path shown_staging = dir / staging;
    std::string first;
    for (int n = 0;; ++n) {
        std::optional<std::string> name = names(n);
        if (!name) return Error::of(ErrorKind::AlreadyExists, "no free name for {} in {}", first, dir.string());
        if (n == 0) first = *name;
        if (!is_one_entry(*name))
            return Error::of(ErrorKind::InvalidInput, "file name {} is not one folder entry", *name);
        TRY(run_fault(fault, SaveStep::Rename, shown_staging));
        int err = move_no_replace(dir_fd, staging, *name, move);
        if (err == 0) return std::move(*name);
        if (err != EEXIST)
            return Error(error_kind_of_errno(err), fmt::format("moving {} to {}: {}", shown_staging.string(),
                                                               (dir / *name).string(), errno_text(err)));
    }
}

}  // namespace

Result<void> save_atomic(const fs::path& path, std::span<const uint8_t> bytes) {
    return save_atomic(path, bytes, SaveFault{});
}

Result<void> save_atomic(const fs::path& path, std::span<const uint8_t> bytes, const SaveFault& fault) {
    if (!path.has_relative_path()) return Error::msg("save path has no parent");
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return Error::msg("save path has no filename");
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::msg("creating folder {}: {}", dir.string(), ec.message());

    std::optional<mode_t> target_mode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return Error::msg("save destination is not a file");
        target_mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return os_error("reading metadata of", path, errno);
    }

    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return os_error("opening folder", dir, errno);
    return save_into(SaveTarget{dir_fd.get(), name.native(), dir, target_mode}, bytes, Flush::Yes, fault);
}

Result<void> save_atomic_at(int dir_fd, std::string_view name, std::span<const uint8_t> bytes, Flush flush,
                            const fs::path& shown_dir, const SaveFault& fault, SaveMode mode,
                            const SaveOptions& options) {
    if (!is_one_entry(name)) return Error::of(ErrorKind::InvalidInput, "save name {} is not one folder entry", name);
    if (!options.staging_name.empty() && (!is_one_entry(options.staging_name) || options.staging_name == name))
        return Error::of(ErrorKind::InvalidInput, "staging name {} is not one other folder entry", options.staging_name);
    const std::string entry(name);
    std::optional<mode_t> target_mode;
    struct stat st {};
    if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link is replaced by the new file like any other entry, so it lends no mode.
        if (S_ISREG(st.st_mode)) {
            target_mode = st.st_mode & 07777;
        } else if (!S_ISLNK(st.st_mode)) {
            note(options.why, SaveStep::Reserve, S_ISDIR(st.st_mode) ? EISDIR : 0);
            return Error::of(ErrorKind::InvalidInput, "save destination {} is not a file",
                             (shown_dir / entry).string());
        }
    } else if (errno != ENOENT) {
        return step_error(options.why, SaveStep::Reserve, "reading metadata of", shown_dir / entry, errno);
    }
    if (mode == SaveMode::Private) target_mode = private_file_mode;
    return save_into(SaveTarget{dir_fd, name, shown_dir, target_mode}, bytes, flush, fault, options);
}

NameCandidates numbered_names(std::string_view name, int last_number) {
    // Part at the last dot, unless that dot leads the name.
    size_t dot = name.rfind('.');
    bool has_extension = dot != std::string_view::npos && dot != 0;
    std::string stem(has_extension ? name.substr(0, dot) : name);
    std::string extension(has_extension ? name.substr(dot + 1) : std::string_view{});
    return [whole = std::string(name), stem, extension, has_extension,
            last_number](int n) -> std::optional<std::string> {
        if (n == 0) return whole;
        int number = n + 1;
        if (n < 0 || number > last_number) return std::nullopt;
        if (!has_extension) return fmt::format("{}_{}", stem, number);
        return fmt::format("{}_{}.{}", stem, number, extension);
    };
}

Result<std::string> save_new_file(const fs::path& dir, const NameCandidates& names, std::span<const uint8_t> bytes,
                                  const SaveFault& fault, NoReplaceMove move) {
    std::optional<std::string> first = names(0);
    if (!first || !is_one_entry(*first))
        return Error::of(ErrorKind::InvalidInput, "file name {} is not one folder entry", first.value_or(""));
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return os_error("opening folder", dir, errno);

    // Named references, not a structured binding: clang before 16 cannot capture one in a lambda,
    // and the sanitized fuzz build compiles this file with clang.
    auto reserved = TRY(reserve_staging(dir_fd.get(), dir, fault, 0666));
    Fd& fd = reserved.first;
    const std::string& staging = reserved.second;
    auto written = [&]() -> Result<std::string> {
        const fs::path shown_staging = dir / staging;
        TRY(write_all(fd.get(), bytes, shown_staging, fault));
        TRY(run_fault(fault, SaveStep::Sync, shown_staging));
        if (::fsync(fd.get()) != 0) return os_error("flushing", shown_staging, errno);
        if (::close(fd.release()) != 0) return os_error("closing", shown_staging, errno);
        return move_onto_free_name(dir_fd.get(), staging, dir, names, move, fault);
    }();
    if (!written.ok()) {
        fd.reset();
        ::unlinkat(dir_fd.get(), staging.c_str(), 0);
        return written;
    }
    (void)::fsync(dir_fd.get());
    return written;
}

std::string next_staging_name() {
    const uint64_t counter = g_staging_counter.fetch_add(1, std::memory_order_relaxed);
    return fmt::format("{}{}.{}", save_staging_prefix, ::getpid(), counter);
}

std::optional<int> staging_name_owner(std::string_view name) {
    size_t cut = 0;
    if (!ends_in_dot_number(name, cut)) return std::nullopt;
    name = name.substr(0, cut);
    if (!ends_in_dot_number(name, cut)) return std::nullopt;
    int pid = 0;
    const auto [end, ec] = std::from_chars(name.data() + cut + 1, name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

bool is_save_staging_name(std::string_view name) {
    size_t cut = 0;
    // ".qvtmp." <pid> "." <counter>.
    if (name.starts_with(save_staging_prefix)) {
        std::string_view rest = name.substr(save_staging_prefix.size());
        if (!ends_in_dot_number(rest, cut)) return false;
        rest = rest.substr(0, cut);
        return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    // The older form "." <name> ".tmp." <pid> "." <counter>, which a crash may have left behind.
    if (name.size() < 2 || name.front() != '.') return false;
    std::string_view rest = name.substr(1);
    if (!ends_in_dot_number(rest, cut)) return false;
    rest = rest.substr(0, cut);
    if (!ends_in_dot_number(rest, cut)) return false;
    rest = rest.substr(0, cut);
    constexpr std::string_view tag = ".tmp";
    return rest.size() > tag.size() && rest.ends_with(tag);
}

}  // namespace quorvane::core
