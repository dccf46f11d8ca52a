/*
 * Lists the mod folders, switches the active one and creates new ones for the guest shell. Each
 * sys function first fetches the guest memory and returns 0 without it, since neither arguments
 * nor a reply can pass. Those that take a name trim it and answer an empty one with a usage line.
 * Switching and creating both end in make_mod_active, the shared step that updates the host state
 * and the agent, and refusals return before it, so the active mod stays as it was.
 */
#include "privileged/mod_functions.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/command_channel.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/mod_scaffold.h"
#include "host/mods_folder.h"

namespace quorvane::privileged {

namespace {

// The result is an owned string built in the same expression as the guest read, so it stays valid
// after the temporary it was trimmed from is gone.
std::string trimmed_name(const std::optional<wasm::Memory>& memory, int32_t ptr, int32_t len) {
    return std::string(core::trim_unicode(read_guest_string(memory, ptr, len)));
}

}  // namespace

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
        // Both markers are two characters wide, so the names line up.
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
    // The folders are listed anew on each call, so a mod removed since the last listing is refused
    // here.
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
    auto made = host::create_mod(call.host.mods_root, name);
    // A failed creation returns before the switch.
    if (!made) return write_result_text(memory, fmt::format("Error: {}", made.error().message()));
    // The generated files are best effort: the mod is made and switched to even when they fail.
    for (const Error& unwritten : *made) log::warn(log_target, "sys.new_mod: {}", unwritten.to_string());
    make_mod_active(call.host, name);
    return write_result_text(memory, fmt::format("Created mod '{}' and switched to it.", name));
}

}  // namespace quorvane::privileged
