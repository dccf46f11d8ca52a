#include "update/app_info.h"

#include <mutex>
#include <utility>

namespace quorvane::update {
namespace {

std::mutex g_mutex;
AppInfo g_info;  // guarded by g_mutex

}  // namespace

AppInfo app_info() {
    std::lock_guard lock(g_mutex);
    return g_info;
}

void set_app_version(std::optional<std::string> version_name, uint32_t version_code) {
    std::lock_guard lock(g_mutex);
    g_info.version_name = std::move(version_name);
    g_info.version_code = version_code;
}

void set_app_log_path(std::optional<std::string> log_path) {
    std::lock_guard lock(g_mutex);
    g_info.log_path = std::move(log_path);
}

void set_manifest_url(std::string url) {
    std::lock_guard lock(g_mutex);
    g_info.manifest_url = std::move(url);
}

void set_update_state(UpdateState state) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(g_mutex);
    g_info.update_state = std::move(state);
    g_info.state_set_at = now;
}

void reset_app_info() {
    std::lock_guard lock(g_mutex);
    g_info = AppInfo{};
}

}  // namespace quorvane::update
