#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The process-wide record of this build's version, its log file and where its update stands.
// The desktop front end fills it at start, the update threads move its state, and the games menu
// and its status panel read copies of it. Any thread.
namespace quorvane::update {

enum class UpdateStage : uint8_t {
    Idle,            // nothing checked yet, or the check is switched off
    Checking,
    UpToDate,
    CheckFailed,
    Available,       // an offer: `version_name`, its package URL in `detail`
    Downloading,
    DownloadFailed,  // the reason in `detail`
    Staged,          // ready to apply: the staged folder in `detail`
    Installing,
};

struct UpdateState {
    UpdateStage stage = UpdateStage::Idle;
    std::string version_name;
    std::string detail;
    friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

struct AppInfo {
    std::optional<std::string> version_name;
    // When the update state was last set; absent until it is.
    std::optional<std::chrono::steady_clock::time_point> state_set_at;
    std::optional<std::string> log_path;
    UpdateState update_state;
    uint32_t version_code = 0;
    // The active update profile's manifest: the platform's once registered, else the product's.
    std::string manifest_url;
};

// A copy of the record, taken under its lock.
AppInfo app_info();

void set_app_version(std::optional<std::string> version_name, uint32_t version_code);
void set_app_log_path(std::optional<std::string> log_path);
void set_manifest_url(std::string url);
// Also stamps the time the state was set.
void set_update_state(UpdateState state);
// Back to the record of a fresh process (tests).
void reset_app_info();

}  // namespace quorvane::update
