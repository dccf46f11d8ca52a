#pragma once
#include <cstdint>

#include "privileged/calling.h"
#include "privileged/mod_archive.h"

// Mods as zip archives: sys.export_mod packs a mod folder and saves it where the user says,
// sys.import_mod unpacks an archive the user picks into a mod folder and switches to it. Both
// hold the frame while their dialog is open and while the archive is built or read in memory.
namespace quorvane::privileged {

// sys.export_mod: the mod named (trimmed; empty: the active mod), saved through a save dialog.
int64_t sys_export_mod(PrivilegedCall&, int32_t name_ptr, int32_t name_len);
// sys.import_mod: an archive picked in an open dialog, into the mod named by the argument
// (trimmed), else by the file's stem, else "imported"; then made the active mod.
int64_t sys_import_mod(PrivilegedCall&, int32_t name_ptr, int32_t name_len);

}  // namespace quorvane::privileged
