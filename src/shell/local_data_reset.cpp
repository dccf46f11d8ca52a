/*
 * Erases an app's stored data on request and runs the menu dialog that asks for it first. The
 * dialog's state lives in ModSelector: opening sets it, a step per frame turns pointer and key
 * input into a cancel or an EraseConfirmed action, and drawing only reads it. Confirming gathers
 * the folders from the App, erases, then rebuilds the selector. Before anything is deleted, the
 * storage root must prove to be a folder set aside for this data. The walk then works through open
 * folder descriptors, does not follow links inside the root and stays on the root's device.
 */
#include "shell/local_data_reset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/fd.h"
#include "core/log.h"
#include "core/owned.h"
#include "core/root_paths.h"
#include "host/guest_host.h"
#include "host/host_state.h"
#include "platform/executable_path.h"
#include "shell/app.h"
#include "shell/menu_lock.h"
#include "shell/mod_selector.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view selector_target = "runtime::mod_selector";
constexpr std::string_view log_target = "runtime::local_data_reset";

using core::Fd;
using core::Dir;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// With O_NOFOLLOW and O_DIRECTORY the open itself fails if the last path component is a link or a
// plain file. An entry that was a folder when it was examined and has since been replaced by a
// link is therefore not entered.
constexpr int dir_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the open folder `fd`, without "." and ".."; none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(int fd) {
    // The copy is for the directory stream, which takes over the descriptor it is given, so the
    // caller keeps `fd`. Both share one read position: a second listing through the same `fd`
    // would start where this one stopped. The callers here open a folder anew for each listing.
    const int copy = ::dup(fd);
    if (copy < 0) return std::nullopt;
    Dir dir(::fdopendir(copy));
    // fdopendir owns the copy only when it succeeds, so on failure it has to be closed by hand.
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    // The names are collected in full before the caller acts on them, so entries are not removed
    // in the middle of a directory read.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    return names;
}

// Counts the entries below `fd` that are not folders. A link counts as one entry, whatever it
// points to, and folders add only their contents: two files, a link and a subfolder with one file
// give 4. What cannot be read, lies on another device or is nested too deep adds nothing.
size_t count_at(int fd, dev_t device, int depth) {
    std::optional<std::vector<std::string>> names = list_names(fd);
    if (!names) return 0;
    size_t count = 0;
    for (const std::string& name : *names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ++count;
            continue;
        }
        if (st.st_dev != device || depth >= max_reset_depth) continue;
        Fd child(::openat(fd, name.c_str(), dir_open_flags));
        if (child) count += count_at(child.get(), device, depth + 1);
    }
    return count;
}

// Removes the folder `name` of `parent` with everything in it. Links inside are removed as
// links; a folder on another device (a mount point) is never entered, so the removal fails there.
Result<void> remove_tree_at(int parent, const std::string& name, const fs::path& shown, dev_t device, int depth) {
    // Checked before the folder is opened, so recursion, and with it the number of descriptors
    // held open at once, stays bounded.
    if (depth >= max_reset_depth) return Error::msg("{}: nested more than {} folders deep", shown.string(), max_reset_depth);
    Fd fd(::openat(parent, name.c_str(), dir_open_flags));
    if (!fd) return Error::msg("{}: {}", shown.string(), errno_text(errno));
    // The device is read from the opened descriptor, not from the path, so it belongs to the very
    // folder that is emptied below.
    struct stat self {};
    if (::fstat(fd.get(), &self) != 0) return Error::msg("{}: {}", shown.string(), errno_text(errno));
    if (self.st_dev != device) return Error::msg("{}: on another file system", shown.string());
    std::optional<std::vector<std::string>> names = list_names(fd.get());
    if (!names) return Error::msg("{}: cannot be listed", shown.string());
    for (const std::string& child : *names) {
        struct stat st {};
        if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry gone since the listing is already in the wanted state, so it is no error;
            // the unlink below treats ENOENT the same way.
            if (errno == ENOENT) continue;
            return Error::msg("{}: {}", (shown / child).string(), errno_text(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            // The first failure ends the removal and is passed up through each level. What was
            // removed before it stays removed.
            TRY(remove_tree_at(fd.get(), child, shown / child, device, depth + 1));
        } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
            return Error::msg("{}: {}", (shown / child).string(), errno_text(errno));
        }
    }
    // The folder goes last, because AT_REMOVEDIR succeeds only on an empty one. A file created in
    // it meanwhile makes this fail.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return Error::msg("{}", errno_text(errno));
    return ok();
}

// Works on the spelling alone: dots are folded without following links. If the absolute path
// cannot be formed, the path as given is normalised instead.
fs::path absolute_normal(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

// Compares spellings, not folders on disk: "/data/mods/../storage/" equals "/data/storage", but a
// link to that folder under another name does not.
bool same_path(const fs::path& a, const fs::path& b) {
    fs::path x = absolute_normal(a), y = absolute_normal(b);
    // "storage/" and "storage" name the same folder.
    if (!x.has_filename()) x = x.parent_path();
    if (!y.has_filename()) y = y.parent_path();
    return x == y;
}

}  // namespace

// An accepted id is a single plain path component. The leading-dot rule excludes "." and "..", and
// "a/b" fails on its slash.
bool usable_app_id(std::string_view app_id) {
    if (app_id.empty() || app_id.size() > max_app_id_bytes || app_id.front() == '.') return false;
    for (char c : app_id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// Besides the roots and the id, this gathers folders the erase must not swallow: the home folder
// and the one holding the executable. An unset or empty HOME, or an unknown executable path, adds
// no entry.
ResetPlaces reset_places(App& app) {
    const host::HostState& state = app.host();
    ResetPlaces places;
    places.storage_root = state.storage_root;
    places.mods_root = state.mods_root;
    places.app_id = state.app_id;
    if (const char* home = std::getenv("HOME"); home && *home) places.keep.emplace_back(home);
    if (std::optional<fs::path> exe = platform::executable_path(); exe && exe->has_parent_path())
        places.keep.push_back(exe->parent_path());
    return places;
}

// Checks first by name, then on disk. With an app id, the root's last component must be that id;
// without one, the root must be the storage folder under the mods root. Any error means the erase
// is refused.
Result<void> check_dedicated_data_folder(const ResetPlaces& places) {
    const fs::path& root = places.storage_root;
    if (places.app_id) {
        fs::path normal = absolute_normal(root);
        if (!normal.has_filename()) normal = normal.parent_path();
        if (!usable_app_id(*places.app_id) || normal.filename() != *places.app_id)
            return Error::msg("not the app's own data folder");
    } else if (!same_path(root, fs::path(places.mods_root) / storage_folder_name)) {
        return Error::msg("not the storage folder beside the mods");
    }
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        // A missing folder passes, since it holds nothing to lose; the caller can still remove the
        // unlock marker.
        if (errno == ENOENT) return ok();
        return Error::msg("{}", errno_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Error::msg("not a real folder");
    const fs::path canonical_root = TRY(core::canonicalize_lenient(root));
    std::vector<fs::path> kept = places.keep;
    kept.push_back(places.mods_root);
    // Only one direction is refused: a kept folder inside the root. With the root at /data/app,
    // mods in /data/app/mods block the erase, while a root somewhere below the home folder is
    // fine. A kept folder that cannot be resolved also blocks it, as its place is then unknown.
    for (const fs::path& folder : kept) {
        if (folder.empty()) continue;
        Result<fs::path> canonical = core::canonicalize_lenient(folder);
        if (!canonical) return Error::msg("{} cannot be resolved", folder.string());
        if (core::lies_within(*canonical, canonical_root)) return Error::msg("it holds {}", folder.string());
    }
    return ok();
}

size_t count_files_recursive(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), dir_open_flags));
    if (!fd) return 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return 0;
    return count_at(fd.get(), st.st_dev, 0);
}

// Empties the storage root but leaves the root folder itself. Returns how many files went, the
// unlock marker included; 0 can mean a refusal as well as nothing to erase. One entry that fails
// is logged and the rest are still tried.
size_t erase_local_data(const ResetPlaces& places) {
    const fs::path& root = places.storage_root;
    if (Result<void> dedicated = check_dedicated_data_folder(places); !dedicated) {
        log::debug(log_target, "storage root {}: {}", root.string(), dedicated.error().to_string());
        log::warn(log_target, "menu reset: refused to erase {}: not a dedicated data folder", root.string());
        return 0;
    }
    size_t count = 0;
    const fs::path marker = fs::path(places.mods_root) / unlock_marker_path;
    struct stat marker_st {};
    if (::lstat(marker.c_str(), &marker_st) == 0 && S_ISREG(marker_st.st_mode) && ::unlink(marker.c_str()) == 0) ++count;

    Fd fd(::open(root.c_str(), dir_open_flags));
    struct stat root_st {};
    std::optional<std::vector<std::string>> names;
    if (fd && ::fstat(fd.get(), &root_st) == 0) names = list_names(fd.get());
    // If the root could not be opened or listed, the list is empty and the invalid `fd` is not
    // used below.
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
        const fs::path path = root / name;
        struct stat st {};
        if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            size_t files = 0;
            // Files are counted before the removal, as afterwards there is nothing left to count,
            // and added only if the whole folder went. A folder on another device is not counted,
            // and remove_tree_at refuses it.
            if (st.st_dev == root_st.st_dev) {
                Fd child(::openat(fd.get(), name.c_str(), dir_open_flags));
                if (child) files = count_at(child.get(), root_st.st_dev, 1);
            }
            if (Result<void> removed = remove_tree_at(fd.get(), name, path, root_st.st_dev, 1); !removed)
                log::warn(log_target, "menu reset: could not remove {}: {}", path.string(), removed.error().to_string());
            else count += files;
        } else if (::unlinkat(fd.get(), name.c_str(), 0) != 0) {
            log::warn(log_target, "menu reset: could not remove {}: {}", path.string(), errno_text(errno));
        } else {
            ++count;
        }
    }
    log::info(log_target, "menu reset: erased {} stored files under {}", count, root.string());
    return count;
}

// Focus 0 is Cancel, so Enter without moving the focus erases nothing.
void open_reset_dialog(ModSelector& menu) {
    menu.reset_open = true;
    menu.reset_focus = 0;
    menu.reset_pressed.reset();
    menu.pressed_tile.reset();
    log::info(selector_target, "menu reset: confirmation opened");
}

MenuAction reset_dialog_step(ModSelector& menu, const MenuFrameInput& in) {
    const ResetDialogRects r = reset_dialog_rects(menu, in.width, in.height);
    std::optional<uint8_t> under;
    if (r.cancel.contains(in.pointer_x, in.pointer_y)) under = 0;
    else if (r.erase.contains(in.pointer_x, in.pointer_y)) under = 1;

    std::optional<uint8_t> clicked;
    // A click needs press and release on the same button. Pressing Erase and letting go over
    // Cancel does nothing, and so does a press begun outside both.
    if (primary_newly_down(menu, in)) {
        menu.reset_pressed = under;
    } else if (primary_released(menu, in)) {
        if (under && menu.reset_pressed == under) clicked = under;
        menu.reset_pressed.reset();
    }
    // Focus moves before Enter is judged, so Right and Enter in one frame choose Erase.
    if (key_newly_pressed(menu, in, menu_key::left)) menu.reset_focus = 0;
    if (key_newly_pressed(menu, in, menu_key::right)) menu.reset_focus = 1;

    const bool enter = key_newly_pressed(menu, in, menu_key::enter);
    enum class Decision { None, Cancel, Erase } decision = Decision::None;
    // Cancel is tested first: Escape wins over a click on Erase in the same frame.
    if (key_newly_pressed(menu, in, menu_key::escape) || clicked == 0) decision = Decision::Cancel;
    else if (enter && menu.reset_focus == 0) decision = Decision::Cancel;
    else if (clicked == 1 || (enter && menu.reset_focus == 1)) decision = Decision::Erase;
    // Comes after the press and release tests, which take `menu` along with the new input, and
    // before the early return, so undecided frames are stored too.
    store_menu_input(menu, in);

    if (decision == Decision::None) return {};
    menu.reset_open = false;
    menu.reset_pressed.reset();
    if (decision == Decision::Cancel) {
        log::info(selector_target, "menu reset: cancelled");
        return {};
    }
    log::info(selector_target, "menu reset: erase confirmed");
    return EraseConfirmed{};
}

// The files go first and the unlock flag is cleared before the selector is rebuilt, so the rebuild
// starts from the reset state.
void confirm_erase(App& app) {
    erase_local_data(reset_places(app));
    app.core().games_unlocked = false;
    app.logged_layout_size = {0, 0};
    build_mod_selector(app);
}

void draw_reset_dialog(const ModSelector& menu, std::vector<gpu::DrawOp>& out, uint32_t width, uint32_t height,
                       const TextMetrics& metrics) {
    if (!menu.reset_open) return;
    // Drops the text already queued behind the dialog. This must precede the dialog's own text,
    // which would be dropped too.
    std::erase_if(out, [](const gpu::DrawOp& op) { return op.kind() == gpu::DrawKind::Text; });
    const ResetDialogRects r = reset_dialog_rects(menu, width, height);
    const float dx = r.box.x, dy = r.box.y, dw = r.box.w;
    const uint32_t font = menu.body_font;
    auto rect = [&out](float x, float y, float w, float h, Rgba c) {
        out.push_back(gpu::draw::Rect{.x = x, .y = y, .w = w, .h = h, .r = c.r, .g = c.g, .b = c.b, .a = c.a});
    };
    auto text = [&out, font](float x, float y, float size, Rgba c, std::string_view t) {
        out.push_back(gpu::draw::Text{.font = font, .x = x, .y = y, .size = size, .r = c.r, .g = c.g, .b = c.b,
                                      .a = c.a, .text = std::string(t)});
    };
    rect(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), {0, 0, 0, 0.88f});
    rect(dx - 1.0f, dy - 1.0f, dw + 2.0f, 218.0f, {0.3f, 0.34f, 0.44f, 1});
    rect(dx, dy, dw, 216.0f, {0.07f, 0.09f, 0.14f, 1});
    text(dx + 20.0f, dy + 20.0f, 22.0f, {0.96f, 0.97f, 1, 1}, "Reset data");
    text(dx + 20.0f, dy + 56.0f, 14.0f, {0.84f, 0.87f, 0.93f, 1}, "Erase all saves, settings, unlocks");
    text(dx + 20.0f, dy + 76.0f, 14.0f, {0.84f, 0.87f, 0.93f, 1}, "and cached puzzles on this device?");
    text(dx + 20.0f, dy + 108.0f, 14.0f, {1, 0.72f, 0.66f, 1}, "This cannot be undone.");
    // The order is the numbering used by reset_focus and reset_dialog_step: 0 Cancel, 1 Erase.
    const struct {
        MenuRect box;
        Rgba colour;
        std::string_view label;
    } buttons[] = {{r.cancel, {0.05f, 0.14f, 0.35f, 1}, "Cancel"}, {r.erase, {0.42f, 0.04f, 0.04f, 1}, "Erase"}};
    for (uint8_t i = 0; i < 2; ++i) {
        const MenuRect& b = buttons[i].box;
        // Drawn before the button so that only a rim shows: a button from x 100 to 220 gets a ring
        // from 97 to 223. Ring and label heights are offsets from the dialog's top, not from
        // `b.y`, so moving the buttons means changing them too.
        if (menu.reset_focus == i) rect(b.x - 3.0f, dy + 141.0f, b.w + 6.0f, 54.0f, {0.85f, 0.89f, 0.97f, 1});
        rect(b.x, b.y, b.w, b.h, buttons[i].colour);
        draw_centered_text(out, metrics, font, buttons[i].label, b.x + b.w / 2.0f, dy + 160.0f, 15.0f, {0.97f, 0.98f, 1, 1});
    }
}

}  // namespace quorvane::shell
