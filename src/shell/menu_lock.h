#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/atomic_file.h"  // SaveFault
#include "gpu/draw_op.h"
#include "shell/menu_layout.h"
#include "shell/menu_product_data.h"
#include "shell/menu_update.h"

// The hidden-games lock: the "Unlock games" dialog, the check of the typed word against the
// product's digest, the marker that keeps the lock open for later runs, and the dialog's drawing.
// Frame thread only.
namespace quorvane::shell {

class App;
struct ModSelector;

// The marker, relative to the mods folder: it holds the single byte "1" once the lock is open.
inline constexpr std::string_view unlock_marker_path = "storage/host.games-unlocked";
constexpr size_t unlock_word_bytes = 7;

// Whether `typed`, trimmed and with its ASCII letters lower-cased, is the word of `digest`. The
// typed text is never logged.
bool unlock_word_matches(std::string_view typed, const UnlockDigest& digest);
// The digest of `word` (lower-cased) as tools/unlock_digest.py makes it, for product data.
UnlockDigest make_unlock_digest(std::string_view word, std::span<const uint8_t, unlock_salt_bytes> salt,
                                uint32_t iterations);

// Opens the dialog with an empty field and no error line.
void open_unlock_dialog(ModSelector&);
// Text typed while the dialog is open, character by character: Backspace and Delete remove the
// last whole character, line feed and carriage return submit, Escape closes the dialog and ends
// the text there, other controls are ignored, and the field holds at most
// max_unlock_text_chars characters.
void unlock_field_input(ModSelector&, std::string_view text);
// The step of update_menu while the dialog is open.
MenuAction unlock_dialog_step(ModSelector&, const MenuFrameInput&, const MenuProductData&);

// The lock opens for this run and, through the marker, for later ones; a marker that cannot be
// written leaves it open for this run only. `fault` lets tests fail a step of the save.
void accept_unlock(App&, const core::SaveFault& fault = {});

// Appends the dialog while it is open, after dropping every text record already in `out`.
void draw_unlock_dialog(const ModSelector&, std::vector<gpu::DrawOp>& out, uint32_t width, uint32_t height,
                        const TextMetrics&);

}  // namespace quorvane::shell
