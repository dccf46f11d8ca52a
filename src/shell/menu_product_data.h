#pragma once
#include <span>
#include <string_view>

// What the games menu knows about the collection it ships with: which folders are the runtime's
// own non-game mods, which games count without key art, their display titles, the note of the
// play choice and the games behind the hidden-games lock. Tests pass their own.
namespace quorvane::shell {

struct GameTitle {
    std::string_view id;
    std::string_view title;
};

struct MenuProductData {
    std::span<const std::string_view> non_game_folders;  // library and tool mods, never tiles
    std::span<const std::string_view> collection_ids;    // listed even without key art
    std::span<const GameTitle> titles;                    // display titles of collection games
    std::string_view vr_note_game;                        // the game whose play choice shows the note
    std::string_view vr_note;                             // two sentences joined by ". "
    std::span<const std::string_view> hidden_ids;         // shown only once the lock opens
};

// The data of this build's collection.
const MenuProductData& product_menu_data();

}  // namespace quorvane::shell
