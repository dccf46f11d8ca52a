#include "update/update_check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/lines.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/subprocess.h"
#include "core/utf8.h"
#include "host/storage_functions.h"
#include "update/file_steps.h"
#include "update/install_at_exit.h"
#include "update/install_journal.h"
#include "update/install_lock.h"
#include "update/staging.h"
#include "update/update_http.h"
#include "update/update_manifest.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view check_target = "runtime::update_check";
constexpr std::string_view staging_target = "runtime::self_update";
constexpr std::string_view switch_target = "runtime";
constexpr std::string_view manifest_unreadable = "could not read the manifest";
// The off entry is a digit; the staged record two short lines; quorvane.toml a few settings.
constexpr uint64_t max_off_entry_bytes = 4096;
constexpr uint64_t max_staged_record_bytes = 64 * 1024;
constexpr uint64_t max_running_config_bytes = uint64_t{4} << 20;

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

// Lines split at "\n" (a final "\r" dropped), each at its first "=", both sides trimmed; lines
// without "=" are left out.
std::vector<KeyValue> key_value_lines(std::string_view text) {
    std::vector<KeyValue> pairs;
    for (std::string_view line : core::lines(text)) {
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        pairs.push_back({core::trim_unicode(line.substr(0, equals)), core::trim_unicode(line.substr(equals + 1))});
    }
    return pairs;
}

// Decimal digits, optionally after a "+", that fit in 32 bits.
std::optional<uint32_t> parse_code(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return uint32_t(value);
}

// The version code of the running copy's own quorvane.toml, when it has a usable one.
std::optional<uint32_t> running_config_code(const fs::path& dir) {
    std::error_code ec;
    fs::path config = dir / "quorvane.toml";
    if (!fs::is_regular_file(config, ec)) config = dir / "Contents" / "Resources" / "quorvane.toml";
    if (!fs::is_regular_file(config, ec)) return std::nullopt;
    auto text = core::read_regular_file(config, max_running_config_bytes);
    if (!text) return std::nullopt;
    for (const KeyValue& pair : key_value_lines(*text))
        if (pair.key == "version_code") return parse_code(pair.value);
    return std::nullopt;
}

bool holds_executable(const InstallPlan& plan, const fs::path& staging) {
    std::error_code ec;
    if (std::holds_alternative<WholeCopy>(plan)) return fs::is_directory(staging / "Contents" / "MacOS", ec);
    const fs::path& exe = std::holds_alternative<PerFile>(plan) ? std::get<PerFile>(plan).exe : std::get<WholeDir>(plan).exe;
    return !exe.filename().empty() && fs::is_regular_file(staging / exe.filename(), ec);
}

// A staged copy the start may trust and install.
struct StagedCopy {
    fs::path staging;
    std::string version_name;
    uint32_t version_code = 0;
};

// The copy staged beside the plan's directory, when its record names that very tree, it holds
// the executable and it is newer than the running copy; nullopt when nothing is staged; else why
// the staged tree is not taken.
Result<std::optional<StagedCopy>, UpdateNote> find_staged_copy(const InstallPlan& plan, uint32_t build_code) {
    const fs::path staging = staging_dir_of(plan);
    std::error_code ec;
    if (!fs::is_directory(staging, ec)) return std::optional<StagedCopy>();
    StagedRecord record;
    if (auto text = core::read_regular_file(staged_record_path(staging), max_staged_record_bytes))
        record = parse_staged_record(*text);
    // A record of another tree (one staged later, whose own record was never written) is no
    // record of this one.
    if (!record.version_name || !record.version_code || record.tree != staged_tree_id(staging))
        return UpdateNote{log::Level::Info,
                          fmt::format("A staged tree at {} has no record of what it is; it cannot be trusted", staging.string())};
    if (!holds_executable(plan, staging))
        return UpdateNote{log::Level::Warn, fmt::format("The staged copy at {} has no executable in it", staging.string())};
    // Without a code of its own beside the running copy, this build's code decides, so an older
    // staged copy never replaces a newer build.
    const uint32_t running = running_config_code(plan_dir(plan)).value_or(build_code);
    if (running >= *record.version_code)
        return UpdateNote{log::Level::Info, fmt::format("The staged copy is version {} and this one is {}; nothing to install",
                                                        *record.version_code, running)};
    return std::optional(StagedCopy{staging, *record.version_name, *record.version_code});
}

// Fills the staged slot, the staged code, the notice and the state from the copy the start found.
void accept_staged_copy(UpdateService& service, const InstallPlan& plan, const StagedCopy& copy) {
    log::info(staging_target, "Found {} {} staged at {}, waiting to be installed", service.profile().display_name,
              copy.version_name, copy.staging.string());
    service.set_staged_update({plan, copy.staging, copy.version_name});
    service.set_staged_version_code(copy.version_code);
    service.set_update_status_text(fmt::format("staged|{}|", copy.version_name));
    service.set_update_state(Staged{copy.version_code});
}

// The staging files of saves of `names` in `dir` that a kill cut short. With the installation
// lock held no other process saves these names, and this one saves none at start.
size_t remove_unfinished_saves(const FileSteps& steps, const fs::path& dir, std::initializer_list<std::string> names) {
    size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!core::is_save_staging_name(name)) continue;
        // A staging name of today's form names no target: it is one of ours when the process
        // that made it is gone (another installation in this folder may be saving now).
        const std::optional<int> owner = core::staging_name_owner(name);
        const bool ours = std::any_of(names.begin(), names.end(),
                                      [&name](const std::string& saved) { return name.starts_with("." + saved + ".tmp."); }) ||
                          (name.starts_with(".qvtmp.") && owner && (*owner == ::getpid() || core::process_has_ended(*owner)));
        std::error_code type_ec;
        if (!ours || fs::is_directory(fs::symlink_status(it->path(), type_ec))) continue;
        if (!steps.remove(it->path())) {
            log::info(staging_target, "Removed an unfinished update file at {}", it->path().string());
            ++removed;
        }
    }
    return removed;
}

// What a whole install leaves: the aside names of the executable it replaced and the unfinished
// saves of its journal. With the lock held and no journal, no install needs them.
size_t remove_install_leftovers(const FileSteps& steps, const InstallPlan& plan) {
    const fs::path staging = staging_dir_of(plan);
    const fs::path record = staged_record_path(staging);
    return remove_unfinished_saves(steps, staging.parent_path(),
                                   {record.filename().string(), install_journal_path(staging).filename().string()}) +
           clear_update_leftovers(plan);
}

size_t remove_update_leftovers(const FileSteps& steps, const InstallPlan& plan, bool accepted) {
    const fs::path staging = staging_dir_of(plan);
    const fs::path record = staged_record_path(staging);
    const fs::path previous = previous_dir_of(plan);
    fs::path swap = staging;
    swap.replace_extension("staged");
    size_t removed = 0;
    if (!accepted) {
        if (something_at(staging)) {
            (void)steps.remove(record);
            if (steps.remove_tree(staging)) {
                log::info(staging_target, "Removed a leftover update directory at {}", staging.string());
                ++removed;
            }
        } else if (something_at(record) && !steps.remove(record)) {
            log::info(staging_target, "Removed a staged record without its tree at {}", record.string());
            ++removed;
        }
        if (something_at(previous) && steps.remove_tree(previous)) {
            log::info(staging_target, "Removed a leftover update directory at {}", previous.string());
            ++removed;
        }
    } else if (something_at(previous) && steps.remove_tree(previous)) {
        log::info(staging_target, "Removed the previous copy at {}", previous.string());
        ++removed;
    }
    // Staging moves a copy through this name; a kill between its two moves leaves it.
    if (something_at(swap) && steps.remove_tree(swap)) {
        log::info(staging_target, "Removed a leftover update directory at {}", swap.string());
        ++removed;
    }
    return removed + remove_install_leftovers(steps, plan);
}

void note_lock_held_elsewhere(std::string_view name, const InstallPlan& plan) {
    log::info(staging_target, "Another running copy of {} is updating {}; its update files are left alone", name,
              plan_dir(plan).string());
}

void note_cleared(size_t removed) {
    if (removed) log::info(check_target, "Cleared {} leftover file(s) from the last update", removed);
}

void check_failed(UpdateService& service, const UpdateProfile& profile, std::string_view why) {
    log::debug(check_target, "manifest {}: {}", profile.manifest_url, why);
    log::info(check_target, "Update check could not read {}", profile.manifest_url);
    service.set_update_state(CheckFailed{std::string(manifest_unreadable)});
}

}  // namespace

StagedRecord parse_staged_record(std::string_view text) {
    StagedRecord record;
    for (const KeyValue& pair : key_value_lines(text)) {
        if (pair.key == "version_name") record.version_name = std::string(pair.value);
        else if (pair.key == "version_code") record.version_code = parse_code(pair.value);
        else if (pair.key == "tree") record.tree = std::string(pair.value);
    }
    return record;
}

bool update_check_switched_off(const UpdateProfile& profile, const fs::path& storage_root) {
    if (auto entry = host::read_storage_file(storage_root, profile.off_entry, max_off_entry_bytes)) {
        const std::string text(entry->begin(), entry->end());
        if (core::is_valid_utf8(text) && core::trim_unicode(text) == "1") return true;
    }
    const char* value = std::getenv(std::string(profile.no_check_env).c_str());
    return value != nullptr && *value != '\0' && core::is_valid_utf8(value);
}

void prepare_update_start(UpdateService& service, const InstallPlan& plan, uint32_t build_code) {
    const UpdateProfile& profile = service.profile();
    InstallLockHolder& lock = service.install_lock();
    auto held = lock.hold(plan);
    if (!held.ok()) {
        // A folder this copy cannot write in holds nothing it could remove either.
        log::debug(staging_target, "update lock: {}", held.error().to_string());
        return;
    }
    if (!*held) return note_lock_held_elsewhere(profile.display_name, plan);
    // Until an install cut short is finished or undone, its journal names the only copies of
    // some files: nothing beside the installation may go. The start's mend has mostly seen to
    // it already; the lock may have been elsewhere then.
    const FileSteps& steps = service.file_steps();
    if (recover_cut_short_install(plan, profile.display_name, steps) == CutShortInstall::Unresolved) {
        lock.release();
        return;
    }
    const Result<std::optional<StagedCopy>, UpdateNote> found = find_staged_copy(plan, build_code);
    if (!found) log_note(staging_target, found.error());
    const bool accepted = found && found->has_value();
    if (accepted) accept_staged_copy(service, plan, **found);
    note_cleared(remove_update_leftovers(steps, plan, accepted));
    // Kept while a copy waits to be installed at exit.
    if (!accepted) lock.release();
}

CutShortInstall mend_installation(const InstallPlan& plan, std::string_view name, const FileSteps& steps,
                                  std::chrono::milliseconds lock_wait) {
    const bool journal = something_at(install_journal_path(staging_dir_of(plan)));
    // Every install holds the lock, and its file stays: without one, nothing of an install is
    // here, and a start makes no file beside a copy that never updated.
    if (!journal && !something_at(install_lock_path(plan))) return CutShortInstall::None;
    // Only a journal is worth waiting for: the files may be of two versions until it is dealt with.
    const fs::path journal_path = install_journal_path(staging_dir_of(plan));
    const auto give_up = std::chrono::steady_clock::now() + (journal ? lock_wait : std::chrono::milliseconds(0));
    InstallLockHolder lock;
    Result<bool> held = lock.hold(plan);
    bool said = false;
    while (held.ok() && !*held && something_at(journal_path) && std::chrono::steady_clock::now() < give_up) {
        if (!std::exchange(said, true))
            log::info(staging_target, "Another running copy of {} is mending {}; waiting until it is done", name,
                      plan_dir(plan).string());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = lock.hold(plan);
    }
    if (!held.ok()) {
        // A folder this copy cannot write in holds nothing it could move either.
        log::debug(staging_target, "update lock: {}", held.error().to_string());
        return journal ? CutShortInstall::Unresolved : CutShortInstall::None;
    }
    if (!*held) {
        // Its journal gone, the other copy has left one whole version: nothing to wait for.
        if (!something_at(journal_path)) return CutShortInstall::None;
        note_lock_held_elsewhere(name, plan);
        return CutShortInstall::HeldElsewhere;
    }
    const CutShortInstall outcome = recover_cut_short_install(plan, name, steps);
    if (outcome != CutShortInstall::Unresolved) note_cleared(remove_install_leftovers(steps, plan));
    return outcome;
}

void record_app_version(UpdateService& service, const std::optional<std::string>& app_id,
                        const std::optional<std::string>& version_name, std::optional<uint32_t> version_code) {
    if (!version_code) return;
    if (app_id == platform_app_id) service.profiles().register_platform();
    service.set_app_version(version_name.value_or(std::string(default_version_name)), *version_code);
}

Result<void, UpdateError> start_update_check(UpdateService& service, const UpdateCheckStart& start) {
    if (!service.claim_update_check()) return {};
    const UpdateProfile& profile = service.profile();
    if (update_check_switched_off(profile, start.storage_root)) {
        log::info(switch_target, "{}", update_error_text(UpdateError::SwitchedOff, profile));
        return UpdateError::SwitchedOff;
    }
    log::info(check_target, "update check: {} v{} ({}) asking {}", profile.display_name, start.version_code,
              update_platform_key, profile.manifest_url);
    service.set_update_state(Checking{});
    if (start.plan) prepare_update_start(service, *start.plan, start.version_code);
    const uint32_t code = start.version_code;
    // Without a thread no check runs this time and the state stays Checking.
    (void)service.spawn_update_thread("quorvane-update", [&service, &profile, code] {
        run_update_check(service, profile, update_platform_key, code);
    });
    return {};
}

void run_update_check(UpdateService& service, const UpdateProfile& profile, std::string_view platform_key,
                      uint32_t build_code) {
    auto client = update_http_client(manifest_timeout_s);
    if (!client) return check_failed(service, profile, client.error().to_string());
    auto response = client->get(profile.manifest_url, max_manifest_bytes, &service.stop_flag());
    if (!response) return check_failed(service, profile, response.error().to_string());
    if (response->status < 200 || response->status > 299)
        return check_failed(service, profile, fmt::format("status {}", response->status));
    const std::string text(response->body.begin(), response->body.end());
    if (!core::is_valid_utf8(text)) return check_failed(service, profile, "the body is not UTF-8");
    const std::optional<UpdateManifest> manifest = parse_update_manifest(profile, text);
    if (!manifest) return check_failed(service, profile, "not a valid manifest");

    log::info(check_target, "{} read version_code {} from {} (this build is {})", profile.display_name,
              manifest->version_code, profile.manifest_url, build_code);
    const UpdateDownload* download = find_platform_download(*manifest, platform_key);
    if (manifest->version_code <= build_code || download == nullptr) {
        log::info(check_target, "{} is up to date", profile.display_name);
        service.set_update_state(UpToDate{});
        return;
    }
    if (service.staged_version_code() >= manifest->version_code && service.staged_update()) {
        log::info(check_target, "{} {} is already staged; it installs on Apply or when the app closes",
                  profile.display_name, manifest->version_name);
        return;
    }
    service.set_update_state(Available{manifest->version_code});
    service.set_offered_version_code(manifest->version_code);
    log::info(check_target, "{} {} is available", profile.display_name, manifest->version_name);
    service.set_update_offer({download->platform, download->url, download->sha256, download->bytes, manifest->version_name});
    service.set_update_status_text(fmt::format("available|{}|{}", manifest->version_name, download->url));
}

}  // namespace quorvane::update
