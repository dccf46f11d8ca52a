#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// What the games menu knows about the collection it ships with: which folders are the runtime's
// own non-game mods, which games count without key art, their display titles, the note of the
// play choice, the games behind the hidden-games lock and the check of its word. Tests pass their own.
namespace quorvane::shell {

struct GameTitle {
    std::string_view id;
    std::string_view title;
};

// The hidden-games word is kept only as the PBKDF2-HMAC-SHA256 digest of its lower-cased letters
// (tools/unlock_digest.py makes the line). It is a content gate, not access control: whoever can
// write the storage folder can write the unlock marker too.
constexpr size_t unlock_salt_bytes = 16;
constexpr size_t unlock_digest_bytes = 32;
struct UnlockDigest {
    std::array<uint8_t, unlock_salt_bytes> salt{};
    uint32_t iterations = 0;
    std::array<uint8_t, unlock_digest_bytes> digest{};
};

struct MenuProductData {
    std::span<const std::string_view> non_game_folders;  // library and tool mods, never tiles
    std::span<const std::string_view> collection_ids;    // listed even without key art
    std::span<const GameTitle> titles;                    // display titles of collection games
    std::string_view vr_note_game;                        // the game whose play choice shows the note
    std::string_view vr_note;                             // two sentences joined by ". "
    std::span<const std::string_view> hidden_ids;         // shown only once the lock opens
    UnlockDigest unlock;                                  // what opens the lock
};

// The data of this build's collection.
const MenuProductData& product_menu_data();

}  // namespace quorvane::shell
