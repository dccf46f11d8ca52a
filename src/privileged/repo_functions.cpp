#include "privileged/repo_functions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent_tools/repo_tools.h"
#include "core/bytes.h"
#include "core/log_escape.h"
#include "core/utf8.h"
#include "toolchain/mod_fs.h"
#include "toolchain/project_paths.h"
#include "toolchain/mod_repo.h"
#include "wasm/store.h"

namespace quorvane::privileged {

namespace {

// How much of a guest's path a log line quotes.
constexpr size_t logged_path_bytes = 300;
// And of an error, which may quote the path again.
constexpr size_t logged_error_bytes = 600;

// The active mod's repository, over the whole mods folder so that ModFs confines every path
// to it. Made per call: the active mod may change between calls.
struct ActiveRepo {
    toolchain::ModFs storage;
    toolchain::ModRepo repo;

    explicit ActiveRepo(const host::HostState& host) : storage(host.mods_root), repo(storage, host.active_mod_name) {}
};

// `op` on the active mod's repository, made when missing, with the shell's guest-call limit
// paused: status and commit hash every working file, and a big mod takes longer than the guest
// time allows. Without an active mod the repository would be the mods folder itself, and a
// commit would take every mod: refused instead.
template <typename Op>
auto on_active_repo(PrivilegedCall& call, Op op) -> decltype(op(std::declval<toolchain::ModRepo&>())) {
    wasm::CallLimitPause pause(call.caller.store());
    if (call.host.active_mod_name.empty()) return Error::msg("no active mod");
    ActiveRepo open(call.host);
    TRY(open.repo.init_if_missing());
    return op(open.repo);
}

// A mod's file as the storage names it: the active mod's folder, then the shell's path.
std::string mod_file(const host::HostState& host, std::string_view path) {
    return fmt::format("{}/{}", host.active_mod_name, path);
}

int64_t seconds_since_1970() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A path or folder name with a dot first: hidden, and so is everything below it.
bool is_hidden(std::string_view path) { return path.starts_with('.') || path.find("/.") != std::string_view::npos; }

}  // namespace

int64_t git_status(PrivilegedCall& call) {
    auto status = on_active_repo(call, [](toolchain::ModRepo& repo) { return repo.status(); });
    return call.text(status ? toolchain::ModRepo::status_text(*status)
                            : fmt::format("git status: {}", status.error().message()));
}

int64_t git_log(PrivilegedCall& call, int32_t max_commits) {
    const uint32_t limit = max_commits > 0 ? uint32_t(max_commits) : default_log_commits;
    auto commits = on_active_repo(call, [&](toolchain::ModRepo& repo) { return repo.log(limit); });
    if (!commits) return call.text(fmt::format("git log: {}", commits.error().message()));
    if (commits->empty()) return call.text("(no commits yet)");
    return call.text(fmt::format("{}", fmt::join(agent_tools::format_commit_lines(*commits), "\n")));
}

int64_t git_diff(PrivilegedCall& call) {
    auto diff = on_active_repo(call, [](toolchain::ModRepo& repo) { return repo.diff(); });
    if (!diff) return call.text(fmt::format("git diff: {}", diff.error().message()));
    return call.text(diff->empty() ? std::string_view("(no changes)") : std::string_view(*diff));
}

int64_t git_commit(PrivilegedCall& call, int32_t message_ptr, int32_t message_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string given = read_guest_string(memory, message_ptr, message_len);
    const std::string_view trimmed = core::trim_unicode(given);
    const std::string message(trimmed.empty() ? default_commit_message : trimmed);
    auto id = on_active_repo(call, [&](toolchain::ModRepo& repo) { return repo.commit(message, seconds_since_1970()); });
    if (id) return write_result_text(memory, fmt::format("Committed: {}", std::string_view(*id).substr(0, 7)));
    if (id.error().kind() == ErrorKind::AlreadyExists) return write_result_text(memory, "(nothing to commit)");
    return write_result_text(memory, fmt::format("git commit: {}", id.error().message()));
}

int64_t git_read_file(PrivilegedCall& call, int32_t path_ptr, int32_t path_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string path = read_guest_string(memory, path_ptr, path_len);
    wasm::CallLimitPause pause(call.caller.store());
    toolchain::ModFs storage(call.host.mods_root);
    // An empty active mod would make the path absolute, which the storage refuses.
    auto bytes = storage.read(mod_file(call.host, path));
    if (!bytes || !*bytes) return write_result_text(memory, fmt::format("Error: file not found: {}", path));
    const std::string_view text = core::bytes_text(**bytes);
    return write_result_text(memory, core::is_valid_utf8(text) ? text : std::string_view());
}

void git_write_file(PrivilegedCall& call, int32_t path_ptr, int32_t path_len, int32_t content_ptr,
                    int32_t content_len) {
    auto memory = call.memory();
    if (!memory) return;
    const std::string path = read_guest_string(memory, path_ptr, path_len);
    const std::string content = read_guest_string(memory, content_ptr, content_len);
    wasm::CallLimitPause pause(call.caller.store());
    toolchain::ModFs storage(call.host.mods_root);
    // The shell is told nothing; the log keeps what went wrong. A config or hook written into
    // the repository would run at the user's next git command: the history changes only by
    // commits.
    auto written = [&]() -> Result<void> {
        if (call.host.active_mod_name.empty()) return Error::msg("no active mod");
        TRY(toolchain::require_folder(storage, call.host.active_mod_name));
        TRY(toolchain::resolve_mod_write_path(std::filesystem::path(call.host.mods_root) / call.host.active_mod_name,
                                              path, content));
        return storage.write(mod_file(call.host, path), core::text_bytes(content));
    }();
    if (!written)
        log::warn(log_target, "git.write_file {}: {}",
                  core::loggable_text(path, logged_path_bytes, core::CutMark::Ellipsis),
                  core::loggable_text(written.error().message(), logged_error_bytes, core::CutMark::Ellipsis));
}

int64_t git_list_files(PrivilegedCall& call) {
    std::string answer;
    // With no active mod there is no folder of its own to list.
    if (!call.host.active_mod_name.empty()) {
        wasm::CallLimitPause pause(call.caller.store());
        toolchain::ModFs storage(call.host.mods_root);
        auto listed = storage.list(call.host.active_mod_name);
        if (!listed) {
            answer = fmt::format("list_files: {}", listed.error().message());
        } else {
            const std::string prefix = call.host.active_mod_name + "/";
            std::vector<std::string> shown;
            for (const std::string& path : *listed) {
                if (!path.starts_with(prefix)) continue;
                std::string relative = path.substr(prefix.size());
                if (!is_hidden(relative)) shown.push_back(std::move(relative));
            }
            std::sort(shown.begin(), shown.end());
            answer = fmt::format("{}", fmt::join(shown, "\n"));
        }
    }
    return call.text(answer);
}

}  // namespace quorvane::privileged
