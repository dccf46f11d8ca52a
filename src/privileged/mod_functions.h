#pragma once
#include <cstdint>
#include <string_view>

#include "host/host_state.h"
#include "privileged/calling.h"

// The shell's mod folders: making one, choosing the active one and listing them. A mod is a
// direct sub-folder of the mods folder (no dot name, no link, never the games' storage folder);
// the active one is where builds, the repository, assets and the agent work.
namespace quorvane::privileged {

// Makes `name` the active mod: .active rewritten (never in a standalone run, whose mods folder
// is read-only; a failed write is logged and otherwise ignored), the host's active mod set, and
// the agent told without waiting for it. Frame thread.
void make_mod_active(host::HostState&, std::string_view name);

// sys.list_mods: "* name" for the active mod, "  name" for the rest, one a line; or
// "(no mods yet; active: {})".
int64_t sys_list_mods(PrivilegedCall&);
// sys.set_active_mod: "Active mod: {}", or the does-not-exist reply for a name that is not a
// listed mod folder (compared byte for byte after trimming).
int64_t sys_set_active_mod(PrivilegedCall&, int32_t ptr, int32_t len);
// sys.new_mod: makes the mod (host::create_mod: its folder, env.ts and, when missing,
// tsconfig.json), then makes it active: "Created mod '{}' and switched to it.".
int64_t sys_new_mod(PrivilegedCall&, int32_t ptr, int32_t len);

}  // namespace quorvane::privileged
