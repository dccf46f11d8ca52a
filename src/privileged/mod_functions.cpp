#include "privileged/mod_functions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "agent/command_channel.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/owned.h"
#include "core/utf8.h"
#include "host/env_ts.h"
#include "host/mods_folder.h"

namespace quorvane::privileged {

namespace {

namespace fs = std::filesystem;

using core::Fd;

// The generated files are best effort: the mod is made and switched to even when they fail.
// Written through the folder's descriptor, so a link swapped in for the folder meanwhile is
// never written through.
void write_generated(int folder_fd, const fs::path& folder, std::string_view name, std::string_view text) {
    if (auto saved = core::save_atomic_at(folder_fd, name, core::text_bytes(text), core::Flush::Yes, folder); !saved)
        log::warn(log_target, "sys.new_mod: writing {}: {}", (folder / name).string(), saved.error().to_string());
}

std::string trimmed_name(const std::optional<wasm::Memory>& memory, int32_t ptr, int32_t len) {
    return std::string(core::trim_unicode(read_guest_string(memory, ptr, len)));
}

}  // namespace

bool is_valid_mod_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

void make_mod_active(host::HostState& host, std::string_view name) {
    if (!host.app_id) {
        if (auto written = host::write_active_mod(host.mods_root, name); !written)
            log::warn(log_target, "could not record the active mod '{}': {}", name, written.error().to_string());
    }
    host.active_mod_name = std::string(name);
    if (host.agent) agent::agent_set_active_mod(*host.agent, name);
}

int64_t sys_list_mods(PrivilegedCall& call) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::vector<std::string> names = host::list_mod_folders(call.host.mods_root);
    if (names.empty()) return write_result_text(memory, fmt::format("(no mods yet; active: {})", call.host.active_mod_name));
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += '\n';
        text += name == call.host.active_mod_name ? "* " : "  ";
        text += name;
    }
    return write_result_text(memory, text);
}

int64_t sys_set_active_mod(PrivilegedCall& call, int32_t ptr, int32_t len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string name = trimmed_name(memory, ptr, len);
    if (name.empty()) return write_result_text(memory, "Usage: /mod <name>");
    const std::vector<std::string> names = host::list_mod_folders(call.host.mods_root);
    if (std::find(names.begin(), names.end(), name) == names.end())
        return write_result_text(
            memory, fmt::format("Error: mod '{}' does not exist. Use /newmod {} to create it.", name, name));
    make_mod_active(call.host, name);
    return write_result_text(memory, fmt::format("Active mod: {}", name));
}

int64_t sys_new_mod(PrivilegedCall& call, int32_t ptr, int32_t len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string name = trimmed_name(memory, ptr, len);
    if (name.empty()) return write_result_text(memory, "Usage: /newmod <name>");
    if (!is_valid_mod_name(name)) return write_result_text(memory, mod_name_rule_text);
    if (name == host::storage_folder_name) return write_result_text(memory, storage_refusal_text);
    const fs::path folder = fs::path(call.host.mods_root) / name;
    // A link in the mod's place would take the scaffold, and every later write, wherever it
    // points: a mod is a folder of its own.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return write_result_text(memory, fmt::format("Error: '{}' in the mods folder is a link, not a folder", name));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return write_result_text(memory, fmt::format("Error: {}", ec.message()));
    const Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd) {
        const int err = errno;
        if (err == ELOOP)
            return write_result_text(memory, fmt::format("Error: '{}' in the mods folder is a link, not a folder", name));
        return write_result_text(memory, fmt::format("Error: {}", std::error_code(err, std::generic_category()).message()));
    }
    write_generated(folder_fd.get(), folder, "env.ts", host::mods_env_ts());
    if (::fstatat(folder_fd.get(), "tsconfig.json", &st, AT_SYMLINK_NOFOLLOW) != 0)
        write_generated(folder_fd.get(), folder, "tsconfig.json", host::tsconfig_json());
    make_mod_active(call.host, name);
    return write_result_text(memory, fmt::format("Created mod '{}' and switched to it.", name));
}

}  // namespace quorvane::privileged
