#include "update/update_requests.h"

#include <mutex>
#include <utility>

namespace quorvane::update {
namespace {

std::mutex g_notice_mutex;
std::optional<std::string> g_notice;  // guarded by g_notice_mutex

constexpr std::string_view platform_app_id = "quorvane";

}  // namespace

UpdateChannelKeys update_channel_keys(const std::optional<std::string>& app_id) {
    const std::string base = app_id && *app_id == platform_app_id ? "quorvane.update" : "pellwick.update";
    return {base, base + ".get"};
}

void set_update_status_text(std::string notice) {
    std::lock_guard lock(g_notice_mutex);
    g_notice = std::move(notice);
}

std::optional<std::string> take_update_status_text() {
    std::lock_guard lock(g_notice_mutex);
    return std::exchange(g_notice, std::nullopt);
}

bool start_update_check(bool& started) {
    // No manifest is ever fetched in this build: the channel stays open and carries only the
    // notices someone publishes.
    started = true;
    return true;
}

void start_update_download() {
    // There is never an offer to take, so no download starts and no notice is published.
}

RestartAnswer restart_into_staged() { return {false, std::string(nothing_staged_text)}; }

}  // namespace quorvane::update
