#include "update/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "core/archive_name.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/owned.h"
#include "platform/zip_archive.h"
#include "update/file_steps.h"
#include "update/install_journal.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "runtime::self_update";
constexpr size_t copy_chunk_bytes = 8 * 1024;
constexpr std::string_view write_probe_prefix = ".quorvane-write-probe-";

using core::Fd;

// An update package's names may not step up at all, nor hold a ":" anywhere.
constexpr core::ArchiveNameRule package_name_rule{.parent_steps = core::ParentSteps::Refused, .refuse_colon = true};

UpdateNote refused_named(std::string_view name) {
    return {log::Level::Warn, fmt::format("The update package named {}; refused whole", quoted_entry_name(name))};
}

// A step of the unpacking that failed on the disk, not on the package: no line of its own but
// for whoever chases it.
UpdateNote unpacking_failed(std::string_view name, std::string_view what) {
    return {log::Level::Debug, fmt::format("staging {}: {}", quoted_entry_name(name), what)};
}

// The folder `parts` names under `root`, each level made (0755) when missing and never
// followed through a link.
Result<Fd> open_dirs(int root, std::span<const std::string> parts) {
    Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!dir) return Error::from_errno(errno, "opening the staging folder");
    for (const std::string& part : parts) {
        if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            return Error::from_errno(errno, fmt::format("making {}", part));
        Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return Error::from_errno(errno, fmt::format("opening {}", part));
        dir = std::move(next);
    }
    return dir;
}

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Error::from_errno(n < 0 ? errno : EIO, "writing");
        bytes = bytes.subspan(size_t(n));
    }
    return ok();
}

bool stopped(const StagingWatch& watch) { return watch.stop && watch.stop->load(); }

// Extracts every entry below `staging` (whose descriptor is `root`) and gives the top-level name.
Result<std::string, UpdateNote> extract(const platform::ZipReader& zip, int root, const StagingLimits& limits,
                                        const StagingWatch& watch) {
    const uint64_t count = zip.entry_count();
    if (count > limits.max_entries)
        return UpdateNote{log::Level::Warn,
                          fmt::format("The update package holds more than {} entries; refused whole", limits.max_entries)};
    std::optional<std::string> top;
    uint64_t written = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (watch.before_entry) watch.before_entry(i);
        if (stopped(watch)) return UpdateNote{log::Level::Debug, "staging stopped"};
        auto info = zip.entry(i);
        if (!info) return UpdateNote{log::Level::Debug, fmt::format("staging entry {}: {}", i, info.error().to_string())};
        if (info->name.size() > limits.max_name_bytes)
            return refused_named(std::string_view(info->name).substr(0, limits.max_name_bytes));
        auto parts = core::archive_name_parts(info->name, package_name_rule);
        if (!parts) return refused_named(info->name);
        // A link or a device would stage something other than files; links could also point the
        // install outside the installation.
        if (info->unix_mode) {
            const uint32_t type = *info->unix_mode & S_IFMT;
            if (type != 0 && type != S_IFREG && type != S_IFDIR) return refused_named(info->name);
        }
        bool skipped = false;
        for (const std::string& part : *parts) skipped = skipped || part == ".DS_Store" || part == "__MACOSX";
        if (skipped) continue;
        if (!top) top = parts->front();
        if (parts->front() != *top)
            return UpdateNote{log::Level::Warn, "The update package holds more than one top-level entry"};
        if (info->is_dir) {
            if (auto made = open_dirs(root, *parts); !made) return unpacking_failed(info->name, made.error().message());
            continue;
        }
        auto dir = open_dirs(root, std::span(*parts).first(parts->size() - 1));
        if (!dir) return unpacking_failed(info->name, dir.error().message());
        // A second entry of one name, or something planted there, refuses the package.
        Fd file(::openat(dir->get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return unpacking_failed(info->name, Error::from_errno(errno, "creating it").message());
        // Default attributes would leave the new executable unrunnable: a recorded x bit
        // gives 0755, never setuid, setgid or sticky.
        const bool executable = info->unix_mode && (*info->unix_mode & 0111) != 0;
        if (::fchmod(file.get(), executable ? 0755 : 0644) != 0)
            return unpacking_failed(info->name, Error::from_errno(errno, "setting its mode").message());
        bool over = false;
        auto copied = zip.read(i, copy_chunk_bytes, [&](std::span<const uint8_t> piece) -> Result<void> {
            // One entry may be gigabytes: a program closing meanwhile waits for one piece, not for it.
            if (stopped(watch)) return Error("stopped");
            written += piece.size();
            if (written > limits.max_unpacked_bytes) {
                over = true;
                return Error("over the cap");
            }
            return write_all(file.get(), piece);
        });
        if (over)
            return UpdateNote{log::Level::Warn, fmt::format("The update package unpacks to more than {} bytes; refused whole",
                                                            limits.max_unpacked_bytes)};
        if (!copied) return unpacking_failed(info->name, copied.error().to_string());
    }
    if (!top) return UpdateNote{log::Level::Debug, "the update package holds no entry to stage"};
    return *top;
}

// Staging ends where it is when the program is leaving; what it unpacked has no record, so the
// next start removes it.
UpdateError stopped_at(const fs::path& staging) {
    log::info(log_target, "Staging at {} stopped: the program is exiting", staging.string());
    return UpdateError::NoAppInPackage;
}

const fs::path* plan_exe(const InstallPlan& plan) {
    if (const auto* per_file = std::get_if<PerFile>(&plan)) return &per_file->exe;
    if (const auto* whole = std::get_if<WholeDir>(&plan)) return &whole->exe;
    return nullptr;
}

// A regular file named like the running executable that its owner may run.
bool holds_runnable(const fs::path& copy, const fs::path& exe) {
    if (exe.filename().empty()) return false;
    struct stat st {};
    if (::lstat((copy / exe.filename()).c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

}  // namespace

std::string quoted_entry_name(std::string_view name) {
    std::string out = "\"";
    for (unsigned char c : name) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += char(c);
        }
    }
    return out + "\"";
}

bool dir_is_writable(const fs::path& dir) {
    const fs::path probe = dir / (std::string(write_probe_prefix) + std::to_string(::getpid()));
    Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool written = false;
    if (fd) {
        written = write_all(fd.get(), core::text_bytes("probe")).ok();
        fd.reset();
        ::unlink(probe.c_str());
    }
    return written;
}

Result<fs::path, UpdateError> stage_update_package(std::span<const uint8_t> package, const InstallPlan& plan,
                                                        const UpdateProfile& profile, const StagingLimits& limits,
                                                        const StagingWatch& watch) {
    const FileSteps plain;
    const FileSteps& steps = watch.steps ? *watch.steps : plain;
    const fs::path& dir = plan_dir(plan);
    std::error_code ec;
    const bool replaceable = dir.has_parent_path() && dir_is_writable(dir.parent_path()) && fs::exists(fs::status(dir, ec)) &&
                             (!std::holds_alternative<PerFile>(plan) || dir_is_writable(dir));
    if (!replaceable) {
        log::info(log_target, "{} is installed at {} and cannot replace itself there", profile.display_name, dir.string());
        return UpdateError::CannotReplaceItself;
    }
    const fs::path staging = staging_dir_of(plan);
    // The files of an install cut short are the only copies of some old or new files until the
    // next start finishes or undoes it.
    if (something_at(install_journal_path(staging))) {
        log::info(log_target, "An install at {} was cut short and is not finished; nothing is staged beside it",
                  dir.string());
        return UpdateError::CannotReplaceItself;
    }
    // The record goes first: a start that finds the tree half deleted finds no record trusting it.
    // Something else under its name (a folder) vouches for nothing and may stay.
    const fs::path record = staged_record_path(staging);
    if (std::error_code failed = steps.remove(record); failed && fs::is_regular_file(fs::symlink_status(record, ec))) {
        log::warn(log_target, "Could not remove the staged record {}: {}", record.string(), failed.message());
        return UpdateError::CannotReplaceItself;
    }
    // A program closing meanwhile leaves the rest: without its record the tree is a leftover.
    if (!steps.remove_tree(staging, watch.stop) && stopped(watch)) return stopped_at(staging);
    auto zip = platform::ZipReader::open(package);
    if (!zip) {
        log::warn(log_target, "The update package would not open: {}", zip.error().to_string());
        return UpdateError::NoAppInPackage;
    }
    // From here on every refusal removes what was unpacked: left beside the installation it
    // could fill the disk with up to the unpacked cap until the next start cleared it.
    const auto refuse = [&staging, &steps] {
        steps.remove_tree(staging);
        return UpdateError::NoAppInPackage;
    };
    fs::create_directories(staging, ec);
    if (ec) return refuse();
    Fd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return refuse();
    const Result<std::string, UpdateNote> top = extract(*zip, root.get(), limits, watch);
    root.reset();
    if (stopped(watch)) return stopped_at(staging);
    if (!top) {
        log_note(log_target, top.error());
        return refuse();
    }
    if (std::holds_alternative<WholeCopy>(plan) && !top->ends_with(".app")) {
        log::warn(log_target, "The update package's top-level entry is {}, not a {}", quoted_entry_name(*top), ".app");
        return refuse();
    }
    const fs::path copy = staging / *top;
    // The next start would discard a staged copy it cannot run, so such a package goes to the
    // Downloads folder now instead.
    if (const fs::path* exe = plan_exe(plan); exe && !holds_runnable(copy, *exe)) {
        log::warn(log_target, "The staged copy at {} has no executable in it", staging.string());
        return refuse();
    }
    fs::path swap = staging;
    swap.replace_extension("staged");
    steps.remove_tree(swap);
    if (std::error_code failed = steps.rename(copy, swap)) {
        log::warn(log_target, "Could not stage the new copy: {}", failed.message());
        return refuse();
    }
    steps.remove_tree(staging);
    if (std::error_code failed = steps.rename(swap, staging)) {
        log::warn(log_target, "Could not stage the new copy: {}", failed.message());
        steps.remove_tree(swap);
        return UpdateError::NoAppInPackage;
    }
    log::info(log_target, "Staged the new {} at {}", profile.display_name, staging.string());
    return staging;
}

std::optional<std::string> staged_tree_id(const fs::path& staging_dir) {
    struct stat st {};
    if (::lstat(staging_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return fmt::format("{}.{}.{:09}", st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

Result<void> write_staged_record(std::string_view version_name, uint32_t version_code, const fs::path& staging_dir,
                                 const FileSteps& steps) {
    const std::optional<std::string> tree = staged_tree_id(staging_dir);
    if (!tree) return Error::msg("no staged tree at {}", staging_dir.string());
    const std::string text = fmt::format("version_name = {}\nversion_code = {}\ntree = {}\n", version_name, version_code, *tree);
    const fs::path record = staged_record_path(staging_dir);
    auto step = [&record, &steps](core::SaveStep at, const fs::path& temporary) -> Result<void> {
        if (at != core::SaveStep::Rename) return ok();
        if (std::error_code refused = steps.before(FileStep::Rename, temporary, record))
            return Error::msg("moving {} over {}: {}", temporary.string(), record.string(), refused.message());
        return ok();
    };
    return core::save_atomic(record, core::text_bytes(text), step);
}

}  // namespace quorvane::update
