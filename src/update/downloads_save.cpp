/*
 * Saves an update package to the downloads folder when the running copy is not replaced in place.
 * save_update_to_downloads clears old staging files, writes the package, opens the folder and
 * reports through the service's status text. A failed write ends the call early; a failed reveal
 * is only logged.
 */
#include "update/downloads_save.h"

#include <unistd.h>

#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "platform/detached_process.h"
#include "platform/user_dirs.h"
#include "update/update_service.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "runtime::update_check";

bool kept_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A save cut short (a kill while it wrote up to a whole package) leaves its hidden staging file
// beside the packages. Ours, of a process that is gone, go; a live process may still be saving.
void sweep_unfinished_saves(const fs::path& folder, std::string_view artifact_stem) {
    // The leading dot keeps finished packages out of the match, as their names start with the stem
    // itself.
    const std::string prefix = "." + std::string(artifact_stem) + "-";
    std::error_code ec;
    // Uses the error-code forms, so a missing or unreadable folder ends the sweep quietly and the
    // save still goes ahead.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !core::is_save_staging_name(name)) continue;
        const std::optional<int> owner = core::staging_name_owner(name);
        // A name with our own process id counts as left over, because the sweep runs before this
        // call writes its file.
        if (!owner || (*owner != ::getpid() && !core::process_has_ended(*owner))) continue;
        std::error_code type_ec;
        // is_regular_file follows links, so links need their own test.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (::unlink(it->path().c_str()) == 0)
            log::info(log_target, "Removed an unfinished save at {}", it->path().string());
    }
}

Result<void> reveal_with_file_manager(const fs::path& folder) {
    return platform::spawn_detached({"xdg-open", folder.string()}, platform::Reap::Background);
}

}  // namespace

// Drops other characters without a substitute: "1.2 beta/3" becomes "1.2beta3".
std::string sanitize_file_name(std::string_view text) {
    std::string out;
    for (char c : text)
        if (kept_char(c)) out += c;
    return out;
}

// A stem of "app", version "1.2" and platform "android" give "app-1.2-android.apk". The stem is
// used as given, without filtering.
std::string saved_package_name(std::string_view artifact_stem, std::string_view version_name, std::string_view platform) {
    return fmt::format("{}-{}-{}.{}", artifact_stem, sanitize_file_name(version_name), sanitize_file_name(platform),
                       platform == "android" ? "apk" : "zip");
}

void save_update_to_downloads(UpdateService& service, std::span<const uint8_t> package, const UpdateOffer& offer,
                              std::string_view version_name, UpdateError reason, const DownloadsSeams& seams) {
    const UpdateProfile& profile = service.profile();
    log::info(log_target, "Not replacing this copy in place \u2014 {}", update_error_text(reason, profile));
    // An unset seam falls back to the real folder, and likewise for the reveal below.
    const fs::path folder = seams.downloads_dir ? seams.downloads_dir() : platform::downloads_dir(platform::user_dirs_env());
    const fs::path file = folder / saved_package_name(profile.artifact_stem, version_name, offer.platform);
    sweep_unfinished_saves(folder, profile.artifact_stem);
    // Written beside the target under a staging name and then moved over it, so the file is
    // never half a package.
    if (auto saved = core::save_atomic(file, package); !saved) {
        log::warn(log_target, "Could not save the verified update: {}", saved.error().to_string());
        // Three fields split by '|'. On failure the last is the offer's url; on success it is the
        // saved path.
        service.set_update_status_text(fmt::format("failed|{}|{}", version_name, offer.url));
        return;
    }
    log::info(log_target, "Saved verified {} {} to {}", profile.display_name, version_name, file.string());
    const auto revealed = seams.reveal ? seams.reveal(file.parent_path()) : reveal_with_file_manager(file.parent_path());
    // The package is already on disk, so the status below still reports success.
    if (!revealed) log::warn(log_target, "Could not reveal the downloaded update: {}", revealed.error().to_string());
    const std::string_view word = reason == UpdateError::CannotReplaceItself ? "readonly" : "ready";
    service.set_update_status_text(fmt::format("{}|{}|{}", word, version_name, file.string()));
}

}  // namespace quorvane::update
