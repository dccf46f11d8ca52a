#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/input_block.h"  // SafeAreaInsets
#include "shell/menu_product_data.h"
#include "shell/navigation.h"  // min_game_module_bytes
#include "shell/scroll_physics.h"

// The games menu's record and its building from the mods folder: one tile per installed game,
// with its key art and logo from the menu asset folder beside the executable. Frame thread only.
namespace quorvane::host {
class TextureTable;
}

namespace quorvane::shell {

class App;

// Art larger than this, or announcing a side longer than this, is skipped before it is decoded.
constexpr uint64_t max_menu_art_file_bytes = 16ull * 1024 * 1024;
constexpr uint32_t max_menu_art_side_px = 4096;
// The folder where mods keep their storage entries; never a game.
inline constexpr std::string_view storage_folder_name = "storage";

struct MenuEntry {
    std::string name;         // the game's folder name, its id
    std::string module_path;  // where find_game_module found it, relative to the mods folder
    bool has_vr_room = false;
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct MenuTexture {
    uint32_t handle = 0;  // in the host's texture table
    float width = 0.0f;   // the decoded image's size
    float height = 0.0f;
    friend bool operator==(const MenuTexture&, const MenuTexture&) = default;
};

struct MenuArt {
    std::optional<MenuTexture> key_art;
    std::optional<MenuTexture> logo;
    friend bool operator==(const MenuArt&, const MenuArt&) = default;
};

enum class UpdateButtonKind : uint8_t { Download = 0, Apply = 1, RetryDownload = 2, None = 3 };

// The textures a menu record loaded: freed with the record, so returning to the menu again and
// again does not grow the texture table. The GPU copies go with the frame's freed textures,
// after the last frame that drew them.
class MenuTextures {
public:
    MenuTextures() = default;
    explicit MenuTextures(host::TextureTable* table) : m_table(table) {}
    ~MenuTextures();
    MenuTextures(MenuTextures&& other) noexcept;
    MenuTextures& operator=(MenuTextures&& other) noexcept;
    MenuTextures(const MenuTextures&) = delete;
    MenuTextures& operator=(const MenuTextures&) = delete;

    void adopt(uint32_t handle) { m_handles.push_back(handle); }
    std::span<const uint32_t> handles() const { return m_handles; }

private:
    void release() noexcept;
    host::TextureTable* m_table = nullptr;  // the host's; outlives every menu record
    std::vector<uint32_t> m_handles;
};

// The games menu's whole state; the App holds one while the menu shows and none while a game runs.
struct ModSelector {
    std::optional<uint8_t> unlock_pressed;   // 0 Cancel, 1 Unlock, 2 the entry field
    std::optional<uint8_t> reset_pressed;    // 0 Cancel, 1 Erase
    std::optional<size_t> hovered;
    std::optional<size_t> selected;          // entry 0 when the list is not empty
    std::optional<size_t> pressed_tile;
    std::optional<size_t> choice;            // the game whose "How do you want to play?" is open
    std::optional<uint8_t> choice_pressed;   // 0 room, 1 screen, 2 Back
    std::vector<MenuEntry> entries;          // the visible tiles, in display order
    std::vector<MenuArt> arts;               // parallel to entries
    std::vector<MenuEntry> all_entries;      // including the hidden games
    std::vector<MenuArt> all_arts;
    std::string unlock_text;                 // at most 64 characters
    uint8_t reset_focus = 0;                 // 0 Cancel, 1 Erase
    SafeAreaInsets insets;                   // captured each frame
    std::array<uint8_t, 32> prev_keys{};
    int64_t last_time_us = 0;
    uint8_t choice_focus = 0;                // 0 room card, 1 screen card, 2 Back
    uint32_t chunky_font = 0;
    uint32_t body_font = 0;
    float scroll = 0.0f;                     // logical pixels, 0 at the top
    ScrollTracker tracker;                   // the grid's touch drag and fling
    float drag_start_y = 0.0f;
    float drag_start_scroll = 0.0f;
    float dt_ms = 0.0f;
    bool update_pressed = false;
    bool unlocked = false;
    bool unlock_open = false;
    bool unlock_error = false;
    bool unlock_submit = false;
    bool unlock_button_pressed = false;
    bool reset_open = false;
    bool reset_button_pressed = false;
    bool prev_down = false;
    // Where the pointer was last frame: hovering moves the selection only when
    // the pointer itself moved, so keys (and the scroll they cause) under a
    // resting pointer keep their selection.
    float prev_pointer_x = -1.0e9f;
    float prev_pointer_y = -1.0e9f;
    bool dragging = false;
    bool has_time = false;
    bool touch_pointer = false;
    bool press_is_touch = false;
    bool press_stopped_fling = false;
    bool xr_active = false;
    UpdateButtonKind update_kind = UpdateButtonKind::None;
    MenuTextures textures;                   // every handle in all_arts; last, freed last
};

// What a build reads besides the App, so tests can build over a fixture folder.
struct MenuBuildInput {
    std::filesystem::path mods_root;
    std::optional<std::filesystem::path> asset_dir;  // none: every tile goes without art
    const MenuProductData* product = nullptr;        // null: this build's collection
    bool unlocked = false;
    host::TextureTable* textures = nullptr;          // null: no art is loaded
    uint32_t chunky_font = 0;
    uint32_t body_font = 0;
};

// A fresh record from the mods folder (the folder scan, art, key-art rule and lock), with the
// "mod selector: {} games available; unlocked={}" line. Never fails: what cannot be read is left out.
ModSelector build_menu_record(const MenuBuildInput&);

// The menu asset folder: "assets/menu" or "../Resources/assets/menu" beside the executable,
// else "assets/menu" under `cwd`; none when no candidate is a directory.
std::optional<std::filesystem::path> find_menu_asset_dir(const std::filesystem::path& executable,
                                                         const std::filesystem::path& cwd);

// Replaces the App's menu with a fresh record (the old one and its textures go first), clears
// the floating-screen choice and closes the console.
void build_mod_selector(App&);
// Drops the record, if any, with its textures.
void drop_mod_selector(std::optional<ModSelector>&);

// The display title of a game id: the collection's own titles, else the id with blanks, '-' and
// '_' as blanks and each word's first letter in upper case.
std::string game_title(std::string_view id, const MenuProductData& product);
std::string game_title(std::string_view id);

// The games menu's play choice for XR: whether the game last opened from the menu was asked to
// play on the floating screen instead of its VR room. Process-wide; any thread.
void set_floating_screen(bool on);
bool floating_screen();

}  // namespace quorvane::shell
