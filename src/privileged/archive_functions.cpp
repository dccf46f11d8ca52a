/*
 * Moves whole mods between the mods folder and zip files the user picks in a dialog, in two calls
 * that answer the shell with a line of text. Export settles the name, packs the folder into
 * memory, and only then asks where to save. Import runs the other way: it asks for a file first,
 * settles the name from the argument or the file, then reads, unpacks and switches the active mod.
 * Each step returns its error text at once, so no later step runs on a failed one.
 */
#include "privileged/archive_functions.h"

#include <optional>
#include <string>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/read_file.h"
#include "core/utf8.h"
#include "host/mod_scaffold.h"
#include "host/mods_folder.h"
#include "platform/file_dialog.h"
#include "privileged/mod_functions.h"
#include "wasm/store.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;

const platform::FileFilter zip_filter{"Zip archive", {"zip"}};

// Gives back a string of its own, so nothing refers to the temporary the guest text was read into.
// An argument of only spaces comes out empty and so counts as not given.
std::string trimmed_argument(const std::optional<wasm::Memory>& memory, int32_t ptr, int32_t len) {
    return std::string(core::trim_unicode(read_guest_string(memory, ptr, len)));
}

}  // namespace

int64_t sys_export_mod(PrivilegedCall& call, int32_t name_ptr, int32_t name_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    // The dialog and the packing hold the frame by design; they are not the shell running away.
    wasm::CallLimitPause pause(call.caller.store());
    std::string name = trimmed_argument(memory, name_ptr, name_len);
    if (name.empty()) name = call.host.active_mod_name;
    if (!host::is_valid_mod_name(name)) return call.text(host::mod_name_rule_text);
    // Packed before the dialog opens, so a mod that cannot be packed is reported without asking
    // for a place, and edits made while the dialog is open are not in the archive.
    auto archive = pack_mod_archive(call.host.mods_root, name);
    if (!archive) return call.text(fmt::format("Error exporting '{}': {}", name, archive.error().message()));
    auto chosen = platform::save_file(fmt::format("Export mod '{}'", name), fmt::format("{}.zip", name), zip_filter);
    if (!chosen) return call.text(fmt::format("Error: {}", chosen.error().message()));
    // Two layers: a failed result is a dialog error, an empty optional inside a good one is the
    // user cancelling.
    if (!*chosen) return call.text("Export cancelled.");
    // Staged beside the chosen file: a failed write leaves an earlier archive there whole.
    if (auto saved = core::save_atomic(**chosen, *archive); !saved)
        return call.text(fmt::format("Error writing zip: {}", saved.error().message()));
    return call.text(fmt::format("Exported mod '{}' ({} bytes) to {}", name, archive->size(),
                                 core::sanitize_utf8(chosen->value().native())));
}

int64_t sys_import_mod(PrivilegedCall& call, int32_t name_ptr, int32_t name_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    wasm::CallLimitPause pause(call.caller.store());
    const std::string override_name = trimmed_argument(memory, name_ptr, name_len);
    // The dialog comes first: a bad name is only reported once a file was picked.
    auto picked = platform::open_file("Import mod zip", std::span(&zip_filter, 1));
    if (!picked) return call.text(fmt::format("Error: {}", picked.error().message()));
    if (!*picked) return call.text("Import cancelled.");
    const fs::path& file = **picked;
    std::string name = override_name;
    if (name.empty()) {
        const std::string stem = file.stem().native();
        // "my-mod.zip" gives "my-mod". "my mod.zip" gives "my mod", which is valid UTF-8 and so is
        // kept, then refused by the name rule below instead of becoming "imported".
        name = !stem.empty() && core::is_valid_utf8(stem) ? stem : "imported";
    }
    if (!host::is_valid_mod_name(name))
        return call.text(fmt::format(
            "Error: mod name '{}' must be [a-zA-Z0-9_-]+. Pass /importmod <name> to override the derived name.", name));
    // Holds for a name taken from the file as well as a typed one, and comes before anything is
    // read or unpacked.
    if (name == host::storage_folder_name) return call.text(host::storage_refusal_text);
    // Opened without blocking and only as a regular file of at most 1 GiB.
    auto bytes = core::read_regular_file(file, max_archive_file_bytes);
    if (!bytes) return call.text(fmt::format("Error reading zip: {}", bytes.error().message()));
    const auto data = core::text_bytes(*bytes);
    auto written = extract_mod_archive(call.host.mods_root, name, data);
    if (!written) return call.text(fmt::format("Error unpacking zip: {}", written.error().message()));
    // Reached only after a full unpack, so a failed import leaves the active mod as it was.
    make_mod_active(call.host, name);
    return call.text(fmt::format("Imported {} file(s) into mod '{}' and switched to it.", *written, name));
}

}  // namespace quorvane::privileged
