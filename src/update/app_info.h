#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// The record of this build's version, its log file and where its update stands, kept by the
// update service: the desktop front end fills it at start, the update threads move its state,
// and the games menu and its status panel read copies of it.
namespace quorvane::update {

// The update states, in the order the menu and the status panel know them.
struct NotChecked {
    friend bool operator==(const NotChecked&, const NotChecked&) = default;
};
struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
};
struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Available {
    uint32_t code = 0;  // the offer's version code
    friend bool operator==(const Available&, const Available&) = default;
};
struct Downloading {
    uint64_t received = 0;
    uint64_t expected = 0;  // the published size
    friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct DownloadFailed {
    uint32_t code = 0;
    friend bool operator==(const DownloadFailed&, const DownloadFailed&) = default;
};
struct Staged {
    uint32_t code = 0;  // the staged copy's version code
    friend bool operator==(const Staged&, const Staged&) = default;
};
struct CheckFailed {
    std::string reason;
    friend bool operator==(const CheckFailed&, const CheckFailed&) = default;
};
using UpdateState =
    std::variant<NotChecked, Checking, UpToDate, Available, Downloading, DownloadFailed, Staged, CheckFailed>;

struct AppInfo {
    std::string version_name;  // empty until recorded
    uint32_t version_code = 0;
    std::optional<std::string> log_path;  // none while logging goes to the console only
    UpdateState update_state;
    // When the update state was last set; absent until it is.
    std::optional<std::chrono::steady_clock::time_point> state_since;
};

}  // namespace quorvane::update
