#include "update/install_at_exit.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "platform/detached_process.h"
#include "update/file_steps.h"
#include "update/install_journal.h"
#include "update/install_lock.h"
#include "update/staging.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "runtime::self_update";
constexpr std::string_view summary_target = "runtime::update_check";
constexpr int max_aside_suffix = 9;

// The plain moves of `steps`, as the file-by-file install takes them.
InstallRename renames_of(const FileSteps& steps) {
    return [&steps](const fs::path& from, const fs::path& to, std::error_code& ec) { ec = steps.rename(from, to); };
}

// Every non-folder below `root`, relative to it, in path order.
std::vector<fs::path> staged_files(const fs::path& root) {
    std::vector<fs::path> files;
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path dir = folders.back();
        folders.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            const fs::file_status status = it->symlink_status(type_ec);
            if (type_ec) continue;
            if (fs::is_directory(status)) folders.push_back(it->path());
            else files.push_back(it->path().lexically_relative(root));
        }
    }
    std::stable_sort(files.begin(), files.end());
    return files;
}

// The aside name of the running executable: ".E.old", or ".E.old.2" … ".E.old.9" while an older
// one cannot be removed.
std::optional<fs::path> executable_aside(const fs::path& exe, const FileSteps& steps) {
    const fs::path aside = sibling_path(exe, ".old");
    (void)steps.remove(aside);
    if (!something_at(aside)) return aside;
    for (int n = 2; n <= max_aside_suffix; ++n) {
        fs::path other = aside;
        other += "." + std::to_string(n);
        if (!something_at(other)) return other;
    }
    return std::nullopt;
}

// One file-by-file install as its journal has it. Each file R goes in two steps: the installed
// D/R, when there is one, moves aside (to P/R, or the running executable to its aside name),
// then the staged S/R moves to D/R. Where each file is between them shows on disk, so the
// install can go on after any step, and be undone after any step of the install or of its
// undoing, a kill included: S/R still there means R is not in yet.
struct FileInstall {
    fs::path staging;
    PerFile plan;
    fs::path previous;
    InstallJournal journal;
    InstallRename rename;
    const FileSteps& steps;

    bool is_executable(const fs::path& relative) const { return plan.dir / relative == plan.exe; }
    // Where the installed R goes aside; none for an executable the install found no name for.
    std::optional<fs::path> aside_of(const fs::path& relative) const {
        if (!is_executable(relative)) return previous / relative;
        if (journal.executable_aside.empty()) return std::nullopt;
        return plan.dir / journal.executable_aside;
    }
    // Whether D/R is the new file: moved in, and the old one (if any) not put back over it.
    bool new_file_in(const JournalFile& file) const {
        const fs::path target = plan.dir / file.path;
        if (something_at(staging / file.path) || !something_at(target)) return false;
        if (!file.replaces) return true;
        const std::optional<fs::path> aside = aside_of(file.path);
        return aside && something_at(*aside) && !same_entry(*aside, target);
    }
    const JournalFile* executable() const {
        for (const JournalFile& file : journal.files)
            if (is_executable(file.path)) return &file;
        return nullptr;
    }
};

Result<void> advance(const FileInstall& in, const JournalFile& file) {
    const fs::path source = in.staging / file.path;
    const fs::path target = in.plan.dir / file.path;
    if (!something_at(source)) return ok();  // in already
    std::error_code ec;
    if (file.replaces && something_at(target)) {
        const bool running = in.is_executable(file.path);
        const std::optional<fs::path> aside = in.aside_of(file.path);
        if (!aside) return Error::msg("no free sidecar name beside {}", target.string());
        // The running executable's aside name may already be a second name of it.
        if (!(running && same_entry(*aside, target))) {
            if (something_at(*aside))
                return Error::msg("could not move {} aside: {} is in the way", target.string(), aside->string());
            if (!running) {
                fs::create_directories(aside->parent_path(), ec);
                if (ec) return Error::msg("could not prepare {}", aside->parent_path().string());
            }
            // The running executable gains its aside name before the new one replaces it in one
            // move, so a program stays at its path for the next start whenever the install
            // stops. Where the file system has no second names it is moved aside instead.
            if (running) ec = in.steps.link(target, *aside);
            if (!running || (ec && ec != std::errc::file_exists)) in.rename(target, *aside, ec);
            if (ec) return Error::msg("could not move {} aside: {}", target.string(), ec.message());
        }
    } else if (!file.replaces && something_at(target)) {
        return Error::msg("could not install {}: something else is there now", target.string());
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error::msg("could not prepare {}", target.parent_path().string());
    in.rename(source, target, ec);
    if (ec) return Error::msg("could not install {}: {}", target.string(), ec.message());
    return ok();
}

Result<void> advance_all(const FileInstall& in) {
    for (const JournalFile& file : in.journal.files) TRY(advance(in, file));
    return ok();
}

// Puts R's old file back, or deletes R's new one when it was added; fails when R stays new.
Result<void> undo(const FileInstall& in, const JournalFile& file) {
    const fs::path source = in.staging / file.path;
    const fs::path target = in.plan.dir / file.path;
    if (!file.replaces) {
        if (something_at(source) || !something_at(target)) return ok();  // never in, or gone again
        if (std::error_code ec = in.steps.remove(target))
            return Error::msg("Could not remove {}: {}", target.string(), ec.message());
        return ok();
    }
    const std::optional<fs::path> aside = in.aside_of(file.path);
    if (!aside || !something_at(*aside)) return ok();  // never aside, or back already
    // Only a second name of the old executable, which is still in place.
    if (same_entry(*aside, target)) {
        (void)in.steps.remove(*aside);
        return ok();
    }
    // In one move, over the new file when it is in.
    std::error_code ec;
    in.rename(*aside, target, ec);
    if (ec) return Error::msg("Could not restore {}: {}", target.string(), ec.message());
    return ok();
}

// Last file first, as the install went the other way. The journal says so first: a new file
// put over is gone for good, so from here on the install can only be undone.
bool undo_all(FileInstall& in, const fs::path& journal_path) {
    if (in.journal.phase != InstallPhase::RollingBack) {
        in.journal.phase = InstallPhase::RollingBack;
        if (auto written = write_install_journal(journal_path, in.journal, in.steps); !written)
            log::warn(log_target, "Could not record the rollback in {}: {}", journal_path.string(), written.error().to_string());
    }
    bool whole = true;
    for (auto it = in.journal.files.rbegin(); it != in.journal.files.rend(); ++it) {
        if (auto undone = undo(in, *it); !undone) {
            log::error(log_target, "{}", undone.error().message());
            whole = false;
        }
    }
    return whole;
}

// The install or its rollback is whole: what the install left goes, and the journal last, so
// that a kill on the way leaves the journal and the next start, whatever it is told about
// updates, finishes the clearing. Neither a finished install nor a whole rollback is undone by
// that: with every file in, finishing moves nothing; rolled back, undoing finds nothing aside.
void clear_install(const FileInstall& in) {
    (void)in.steps.remove(staged_record_path(in.staging));
    in.steps.remove_tree(in.previous);
    in.steps.remove_tree(in.staging);
    (void)in.steps.remove(install_journal_path(in.staging));
}

Result<void, UpdateError> install_per_file(const StagedUpdate& staged, const PerFile& plan, const InstallRename& rename,
                                           const FileSteps& steps) {
    const fs::path journal_path = install_journal_path(staged.staging_dir);
    if (something_at(journal_path)) {
        log::warn(log_target, "An install at {} was cut short and is not finished; the staged copy waits", plan.dir.string());
        return UpdateError::SwapFailed;
    }
    FileInstall in{staged.staging_dir, plan, sibling_path(plan.dir, ".previous"),
                   {InstallPhase::Installing, staged.version_name, "", {}}, rename, steps};
    for (fs::path& relative : staged_files(staged.staging_dir)) {
        const bool replaces = something_at(plan.dir / relative);
        in.journal.files.push_back({std::move(relative), replaces});
    }
    if (in.journal.files.empty()) return UpdateError::NoAppInPackage;
    bool journaled = false;
    Result<void> installed = [&]() -> Result<void> {
        steps.remove_tree(in.previous);
        if (const JournalFile* exe = in.executable(); exe && exe->replaces) {
            const std::optional<fs::path> aside = executable_aside(plan.exe, steps);
            if (!aside) return Error::msg("no free sidecar name beside {}", plan.exe.string());
            in.journal.executable_aside = aside->filename().string();
        }
        if (auto written = write_install_journal(journal_path, in.journal, steps); !written)
            return Error::msg("could not record the install in {}: {}", journal_path.string(), written.error().to_string());
        journaled = true;
        // From here the journal speaks for the staged tree.
        (void)steps.remove(staged_record_path(in.staging));
        return advance_all(in);
    }();
    if (installed) {
        clear_install(in);
        return {};
    }
    log::warn(log_target, "Update swap failed \u2014 {}; putting the old files back", installed.error().message());
    if (!journaled) return UpdateError::SwapFailed;
    if (undo_all(in, journal_path)) {
        clear_install(in);
    } else {
        // The old content of what could not be put back lives only there now; the next start
        // tries again, and nothing removes it while the journal stays.
        log::error(log_target, "The files that could not be put back are kept in {}", in.previous.string());
    }
    return UpdateError::SwapFailed;
}

Result<void, UpdateError> install(const StagedUpdate& staged, const InstallRename& rename, const FileSteps& steps) {
    if (const auto* whole = std::get_if<WholeCopy>(&staged.plan))
        return swap_in_new_copy(whole->path, staged.staging_dir, steps);
    if (const auto* dir = std::get_if<WholeDir>(&staged.plan)) {
        const fs::path name = dir->exe.filename();
        std::error_code ec;
        if (name.empty()) return UpdateError::NoAppInPackage;
        if (!fs::is_regular_file(staged.staging_dir / name, ec)) {
            log::warn(log_target, "The staged tree has no {} in it", name.string());
            return UpdateError::NoAppInPackage;
        }
        return swap_in_new_copy(dir->dir, staged.staging_dir, steps);
    }
    return install_per_file(staged, std::get<PerFile>(staged.plan), rename, steps);
}

fs::path reopen_path(const InstallPlan& plan) {
    if (const auto* whole = std::get_if<WholeCopy>(&plan)) return whole->path;
    if (const auto* dir = std::get_if<WholeDir>(&plan)) return dir->exe;
    return std::get<PerFile>(plan).exe;
}

// Lets the installation lock go however the install ends: the reopened copy takes it at its start.
struct ReleaseInstallLock {
    InstallLockHolder& lock;
    ~ReleaseInstallLock() { lock.release(); }
};

}  // namespace

Result<void, UpdateError> swap_in_new_copy(const fs::path& installed, const fs::path& staged, const FileSteps& steps) {
    const fs::path previous = sibling_path(installed, ".previous");
    steps.remove_tree(previous);
    std::error_code ec = steps.rename(installed, previous);
    if (ec) {
        log::warn(log_target, "Could not move the running copy aside: {}", ec.message());
        return UpdateError::SwapFailed;
    }
    ec = steps.rename(staged, installed);
    if (ec) {
        log::warn(log_target, "Could not move the new copy into place: {}; putting the old one back", ec.message());
        std::error_code back = steps.rename(previous, installed);
        if (back) log::error(log_target, "Could not restore the running copy from {}: {}", previous.string(), back.message());
        return UpdateError::SwapFailed;
    }
    return {};
}

Result<fs::path, UpdateError> install_staged_update(UpdateService& service) {
    const FileSteps& steps = service.file_steps();
    return install_staged_update(service, renames_of(steps));
}

Result<fs::path, UpdateError> install_staged_update(UpdateService& service, const InstallRename& rename) {
    // A download still running ends its transfer, and one staging ends at its next entry, so the
    // waits for the update threads and the staging lock are short; a copy a staging had not
    // finished is not installed.
    service.stop_update_threads();
    std::optional<StagedUpdate> staged;
    {
        std::lock_guard lock(service.staging_mutex());
        staged = service.take_staged_update();
    }
    if (!staged) return UpdateError::NothingStaged;
    ReleaseInstallLock release{service.install_lock()};
    const UpdateProfile& profile = service.profile();
    const std::string_view name = profile.display_name;
    // The slot is filled only while the lock is held; without it another copy owns these folders.
    if (auto held = service.install_lock().hold(staged->plan); !held.ok() || !*held) {
        log::warn(summary_target, "{} {} was not installed \u2014 {}", name, staged->version_name,
                  held.ok() ? update_error_text(UpdateError::HeldElsewhere, profile)
                            : fmt::format("its lock could not be taken: {}", held.error().to_string()));
        return UpdateError::HeldElsewhere;
    }
    const FileSteps& steps = service.file_steps();
    Result<void, UpdateError> installed = install(*staged, rename, steps);
    const bool journaled = something_at(install_journal_path(staged->staging_dir));
    if (!installed) {
        log::warn(summary_target, "{} {} was not installed \u2014 {}", name, staged->version_name,
                  update_error_text(installed.error(), profile));
        // While a journal names the staged tree, it holds what the next start needs.
        if (!journaled) {
            (void)steps.remove(staged_record_path(staged->staging_dir));
            steps.remove_tree(staged->staging_dir);
        }
        return installed.error();
    }
    // Installed, the record names nothing that waits any more.
    (void)steps.remove(staged_record_path(staged->staging_dir));
    log::info(summary_target, "{} {} is installed; reopening it", name, staged->version_name);
    return reopen_path(staged->plan);
}

CutShortInstall recover_cut_short_install(const InstallPlan& plan, std::string_view name, const FileSteps& steps) {
    const auto* per_file = std::get_if<PerFile>(&plan);
    if (!per_file) return CutShortInstall::None;
    const fs::path staging = staging_dir_of(plan);
    const fs::path journal_path = install_journal_path(staging);
    if (!something_at(journal_path)) return CutShortInstall::None;
    auto journal = read_install_journal(journal_path);
    if (!journal) {
        log::error(log_target, "An install at {} was cut short and its journal cannot be read ({}); its files are left alone",
                   per_file->dir.string(), journal.error().to_string());
        return CutShortInstall::Unresolved;
    }
    FileInstall in{staging, *per_file, previous_dir_of(plan), std::move(*journal), renames_of(steps), steps};
    // The executable in place is the one running now: with the new one in, the install is
    // finished, so program and files are one version; with the old one it is undone. An install
    // cut short while it was being undone is only undone.
    const JournalFile* exe = in.executable();
    const bool new_executable_in = exe && in.new_file_in(*exe);
    const bool finish = in.journal.phase == InstallPhase::Installing && (exe ? new_executable_in : true);
    if (finish) {
        const Result<void> finished = advance_all(in);
        if (finished) {
            log::info(log_target, "The install of {} {} was cut short; finished it from {}", name, in.journal.version_name,
                      staging.string());
            clear_install(in);
            return CutShortInstall::Finished;
        }
        log::warn(log_target, "Could not finish the install of {} {} \u2014 {}; putting the old files back", name,
                  in.journal.version_name, finished.error().message());
    }
    if (undo_all(in, journal_path)) {
        log::info(log_target, "The install of {} {} was cut short; put the old files back from {}", name,
                  in.journal.version_name, in.previous.string());
        if (new_executable_in)
            log::warn(log_target, "This run is the new {} beside the old files; the old one runs from the next start", name);
        clear_install(in);
        return CutShortInstall::Undone;
    }
    log::error(log_target, "The install of {} {} was cut short and could be neither finished nor undone; its files stay in {} and {}",
               name, in.journal.version_name, staging.string(), in.previous.string());
    return CutShortInstall::Unresolved;
}

void reopen_installed_copy(const fs::path& path, const UpdateProfile& profile) {
    const std::string_view name = profile.display_name;
    if (auto started = platform::spawn_detached({path.string()}, platform::Reap::Never); !started)
        log::warn(log_target, "Could not reopen {}: {}", name, started.error().to_string());
    else
        log::info(log_target, "{} will reopen from {}", name, path.string());
}

}  // namespace quorvane::update
