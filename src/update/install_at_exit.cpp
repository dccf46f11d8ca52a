#include "update/install_at_exit.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "platform/detached_process.h"
#include "update/staging.h"
#include "update/update_profile.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "runtime::self_update";
constexpr std::string_view summary_target = "runtime::update_check";
constexpr int max_aside_suffix = 9;

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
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

struct Moved {
    fs::path first;
    std::optional<fs::path> second;  // where `first` goes back to; none: `first` is new, deleted
};

// The aside name of the running executable: ".E.old", or ".E.old.2" … ".E.old.9" while an older
// one cannot be removed.
std::optional<fs::path> executable_aside(const fs::path& exe) {
    const fs::path aside = sibling_path(exe, ".old");
    ::unlink(aside.c_str());
    if (!something_at(aside)) return aside;
    for (int n = 2; n <= max_aside_suffix; ++n) {
        fs::path other = aside;
        other += "." + std::to_string(n);
        if (!something_at(other)) return other;
    }
    return std::nullopt;
}

// The failure of one step; the moves so far are undone by the caller.
struct StepFailed {
    std::string text;
};

std::optional<StepFailed> install_files(const fs::path& staging, const PerFile& plan, const std::vector<fs::path>& files,
                                        const fs::path& previous, std::vector<Moved>& moved, const InstallRename& rename) {
    for (const fs::path& relative : files) {
        const fs::path source = staging / relative;
        const fs::path target = plan.dir / relative;
        std::error_code ec;
        if (something_at(target)) {
            const bool running = target == plan.exe;
            fs::path aside = previous / relative;
            if (running) {
                auto free = executable_aside(plan.exe);
                if (!free) return StepFailed{fmt::format("no free sidecar name beside {}", target.string())};
                aside = *free;
            } else {
                fs::create_directories(aside.parent_path(), ec);
                if (ec) return StepFailed{fmt::format("could not prepare {}", aside.parent_path().string())};
            }
            rename(target, aside, ec);
            if (ec) return StepFailed{fmt::format("could not move {} aside: {}", target.string(), ec.message())};
            moved.push_back({aside, target});
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) return StepFailed{fmt::format("could not prepare {}", target.parent_path().string())};
        rename(source, target, ec);
        if (ec) return StepFailed{fmt::format("could not install {}: {}", target.string(), ec.message())};
        moved.push_back({target, std::nullopt});
    }
    return std::nullopt;
}

void roll_back(std::vector<Moved>& moved, const fs::path& previous, const InstallRename& rename) {
    bool all_back = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code ec;
        if (!it->second) {
            fs::remove(it->first, ec);
            continue;
        }
        rename(it->first, *it->second, ec);
        if (ec) {
            log::error(log_target, "Could not restore {}: {}", it->second->string(), ec.message());
            all_back = false;
        }
    }
    if (all_back) return remove_tree(previous);
    // The old content of what could not be put back lives only there now.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    fs::path kept = previous;
    kept += ".kept-" + std::to_string(seconds.count());
    std::error_code ec;
    fs::rename(previous, kept, ec);
    log::error(log_target, "The files that could not be put back are kept in {}", (ec ? previous : kept).string());
}

std::optional<UpdateError> install_per_file(const fs::path& staging, const PerFile& plan, const InstallRename& rename) {
    const std::vector<fs::path> files = staged_files(staging);
    if (files.empty()) return UpdateError::NoAppInPackage;
    const fs::path previous = sibling_path(plan.dir, ".previous");
    remove_tree(previous);
    std::vector<Moved> moved;
    if (auto failed = install_files(staging, plan, files, previous, moved, rename)) {
        log::warn(log_target, "Update swap failed \u2014 {}; putting the old files back", failed->text);
        roll_back(moved, previous, rename);
        return UpdateError::SwapFailed;
    }
    remove_tree(previous);
    remove_tree(staging);
    return std::nullopt;
}

std::optional<UpdateError> install(const StagedUpdate& staged, const InstallRename& rename) {
    if (const auto* whole = std::get_if<WholeCopy>(&staged.plan)) return swap_in_new_copy(whole->path, staged.staging_dir);
    if (const auto* dir = std::get_if<WholeDir>(&staged.plan)) {
        const fs::path name = dir->exe.filename();
        std::error_code ec;
        if (name.empty()) return UpdateError::NoAppInPackage;
        if (!fs::is_regular_file(staged.staging_dir / name, ec)) {
            log::warn(log_target, "The staged tree has no {} in it", name.string());
            return UpdateError::NoAppInPackage;
        }
        return swap_in_new_copy(dir->dir, staged.staging_dir);
    }
    return install_per_file(staged.staging_dir, std::get<PerFile>(staged.plan), rename);
}

fs::path reopen_path(const InstallPlan& plan) {
    if (const auto* whole = std::get_if<WholeCopy>(&plan)) return whole->path;
    if (const auto* dir = std::get_if<WholeDir>(&plan)) return dir->exe;
    return std::get<PerFile>(plan).exe;
}

}  // namespace

std::optional<UpdateError> swap_in_new_copy(const fs::path& installed, const fs::path& staged) {
    const fs::path previous = sibling_path(installed, ".previous");
    remove_tree(previous);
    std::error_code ec;
    fs::rename(installed, previous, ec);
    if (ec) {
        log::warn(log_target, "Could not move the running copy aside: {}", ec.message());
        return UpdateError::SwapFailed;
    }
    fs::rename(staged, installed, ec);
    if (ec) {
        log::warn(log_target, "Could not move the new copy into place: {}; putting the old one back", ec.message());
        std::error_code back;
        fs::rename(previous, installed, back);
        if (back) log::error(log_target, "Could not restore the running copy from {}: {}", previous.string(), back.message());
        return UpdateError::SwapFailed;
    }
    return std::nullopt;
}

std::optional<fs::path> install_staged_update() {
    return install_staged_update([](const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); });
}

std::optional<fs::path> install_staged_update(const InstallRename& rename) {
    // A download still running ends its transfer, and one about to stage finds the flag up.
    raise_update_stop_flag();
    std::optional<StagedUpdate> staged;
    {
        std::lock_guard lock(staging_mutex());
        staged = take_staged_update();
    }
    if (!staged) return std::nullopt;
    const std::string_view name = current_update_profile().display_name;
    std::optional<UpdateError> failed = install(*staged, rename);
    // Installed or given up, the record names nothing that waits any more.
    std::error_code ec;
    fs::remove(staged_record_path(staged->staging_dir), ec);
    if (failed) {
        log::warn(summary_target, "{} {} was not installed \u2014 {}", name, staged->version_name, update_error_text(*failed));
        remove_tree(staged->staging_dir);
        return std::nullopt;
    }
    log::info(summary_target, "{} {} is installed; reopening it", name, staged->version_name);
    return reopen_path(staged->plan);
}

void reopen_installed_copy(const fs::path& path) {
    const std::string_view name = current_update_profile().display_name;
    if (auto started = platform::spawn_detached({path.string()}, platform::Reap::Never); !started)
        log::warn(log_target, "Could not reopen {}: {}", name, started.error().to_string());
    else
        log::info(log_target, "{} will reopen from {}", name, path.string());
}

}  // namespace quorvane::update
