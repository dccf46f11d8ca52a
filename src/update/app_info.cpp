/*
 * Holds one process-wide record behind a mutex; setters change their own fields and readers get a
 * copy, so no lock is held while they use it.
 */
#include "update/app_info.h"

#include <mutex>
#include <utility>

namespace quorvane::update {
namespace {

struct Record {
    std::mutex mutex;
    AppInfo info;  // guarded by mutex
};

// Never destroyed: the update threads are not joined and may set the state during exit.
Record& record() {
    static Record* r = new Record();
    return *r;
}

}  // namespace

AppInfo app_info() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    return r.info;
}

void set_app_version(std::string version_name, uint32_t version_code) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.info.version_name = std::move(version_name);
    r.info.version_code = version_code;
}

void set_app_log_path(std::optional<std::string> log_path) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.info.log_path = std::move(log_path);
}

void set_update_state(UpdateState state) {
    // Read before locking, so time spent waiting for the mutex does not make the state look newer.
    const auto now = std::chrono::steady_clock::now();
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.info.update_state = std::move(state);
    r.info.state_since = now;
}

void reset_app_info() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    // Also clears state_since, so the state counts as never set.
    r.info = AppInfo{};
}

}  // namespace quorvane::update
