/*
 * Runs the password dialog of the menu and, on a match, swaps the shown entries for the full list.
 * Typed text goes through unlock_field_input, which edits unlock_text and raises unlock_submit;
 * unlock_dialog_step then takes that flag, Enter or a click as the signal to compare the text's
 * PBKDF2 digest with the product's. A match returns UnlockAccepted, which leads to accept_unlock
 * and the marker on disk. The state between frames lives in ModSelector, and drawing and
 * hit-testing both take their rectangles from unlock_dialog_rects, so a button is clicked where it
 * is drawn.
 */
#include "shell/menu_lock.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "core/ascii.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/guest_host.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/mod_selector.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view log_target = "runtime";

bool derive(std::string_view word, std::span<const uint8_t, unlock_salt_bytes> salt, uint32_t iterations,
            std::array<uint8_t, unlock_digest_bytes>& out) {
    // OpenSSL takes the count as an int, so zero and values that would turn negative in the cast
    // are refused. A default UnlockDigest has count 0 and therefore matches no word.
    if (iterations == 0 || iterations > static_cast<uint32_t>(INT_MAX)) return false;
    return PKCS5_PBKDF2_HMAC(word.data(), static_cast<int>(word.size()), salt.data(), static_cast<int>(salt.size()),
                             static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

// unlock_error keeps its value here; open_unlock_dialog clears it before the dialog shows again.
void close_unlock_dialog(ModSelector& menu) {
    menu.unlock_open = false;
    menu.unlock_submit = false;
    menu.unlock_text.clear();
    menu.unlock_pressed.reset();
}

Rgba gray(float r, float g, float b, float a = 1.0f) { return {r, g, b, a}; }

void rect(std::vector<gpu::DrawOp>& out, float x, float y, float w, float h, Rgba c) {
    out.push_back(gpu::draw::Rect{.x = x, .y = y, .w = w, .h = h, .r = c.r, .g = c.g, .b = c.b, .a = c.a});
}

void text(std::vector<gpu::DrawOp>& out, uint32_t font, float x, float y, float size, Rgba c, std::string t) {
    out.push_back(gpu::draw::Text{.font = font, .x = x, .y = y, .size = size, .r = c.r, .g = c.g, .b = c.b, .a = c.a,
                                  .text = std::move(t)});
}

}  // namespace

bool unlock_word_matches(std::string_view typed, const UnlockDigest& digest) {
    const std::string_view trimmed = core::trim_unicode(typed);
    // The length is compared in bytes, after trimming and before the slow derivation, so a word of
    // another length costs no hashing: " ABCDEFG " trims to 7 bytes and goes on, "abcdef" stops
    // here.
    if (trimmed.size() != unlock_word_bytes) return false;
    std::array<uint8_t, unlock_digest_bytes> derived{};
    if (!derive(core::ascii_lower(trimmed), digest.salt, digest.iterations, derived)) return false;
    // CRYPTO_memcmp takes the same time wherever the two digests first differ.
    return CRYPTO_memcmp(derived.data(), digest.digest.data(), derived.size()) == 0;
}

UnlockDigest make_unlock_digest(std::string_view word, std::span<const uint8_t, unlock_salt_bytes> salt,
                                uint32_t iterations) {
    UnlockDigest digest;
    std::copy(salt.begin(), salt.end(), digest.salt.begin());
    digest.iterations = iterations;
    // A failed derivation leaves count 0, which unlock_word_matches refuses for every input.
    if (!derive(core::ascii_lower(core::trim_unicode(word)), salt, iterations, digest.digest)) digest.iterations = 0;
    return digest;
}

void open_unlock_dialog(ModSelector& menu) {
    menu.unlock_open = true;
    menu.unlock_error = false;
    menu.unlock_text.clear();
    menu.unlock_submit = false;
    menu.unlock_pressed.reset();
    menu.pressed_tile.reset();
}

MenuAction unlock_dialog_step(ModSelector& menu, const MenuFrameInput& in, const MenuProductData& product) {
    const UnlockDialogRects r = unlock_dialog_rects(menu, in.width, in.height);
    // 0 is Cancel, 1 is Unlock and 2 is the field. A click needs press and release on the same
    // one: pressing Unlock and letting go over Cancel does nothing.
    std::optional<uint8_t> under;
    if (r.field.contains(in.pointer_x, in.pointer_y)) under = 2;
    else if (r.cancel.contains(in.pointer_x, in.pointer_y)) under = 0;
    else if (r.unlock.contains(in.pointer_x, in.pointer_y)) under = 1;

    std::optional<uint8_t> clicked;
    if (primary_newly_down(menu, in)) menu.unlock_pressed = under;
    else if (primary_released(menu, in) && under && menu.unlock_pressed == under) clicked = under;

    const bool check = menu.unlock_submit || key_newly_pressed(menu, in, menu_key::enter) || clicked == 1;
    MenuAction action;
    // Tested before the password, so Escape or Cancel wins over a submit in the same step.
    if (key_newly_pressed(menu, in, menu_key::escape) || clicked == 0) {
        close_unlock_dialog(menu);
    } else {
        // Cleared before the check, so that one submit leads to one check and not to another on
        // the next step.
        menu.unlock_submit = false;
        if (check) {
            if (unlock_word_matches(menu.unlock_text, product.unlock)) {
                menu.unlocked = true;
                menu.entries = menu.all_entries;
                menu.arts = menu.all_arts;
                // An index or scroll offset from the shorter list could point at another game in
                // the full one, so both start over at the first tile.
                menu.selected = menu.entries.empty() ? std::nullopt : std::optional<size_t>(0);
                menu.scroll = 0.0f;
                close_unlock_dialog(menu);
                action = UnlockAccepted{};
            } else {
                menu.unlock_error = true;
                menu.unlock_text.clear();
            }
        }
    }
    // Stored after the last edge test, on every path. An Enter still held after a match is then no
    // new press, and the grid does not open the selected game with it.
    store_menu_input(menu, in);
    return action;
}

void accept_unlock(App& app, const core::SaveFault& fault) {
    app.core().games_unlocked = true;
    const std::filesystem::path marker = std::filesystem::path(app.host().mods_root) / unlock_marker_path;
    static constexpr uint8_t one[] = {'1'};
    // Through a staging file: a marker cut short would read as locked on the next start.
    if (Result<void> saved = core::save_atomic(marker, one, fault); !saved)
        log::warn(log_target, "menu unlock persists for this session only: {}", saved.error().to_string());
    log::info(log_target, "menu unlock accepted; four additional games available");
    // The entries have just changed while the size has not. A recorded size of 0 by 0 differs from
    // the real one, so the next update_menu logs the new layout.
    app.logged_layout_size = {0, 0};
}

void draw_unlock_dialog(const ModSelector& menu, std::vector<gpu::DrawOp>& out, uint32_t width, uint32_t height,
                        const TextMetrics& metrics) {
    if (!menu.unlock_open) return;
    // The dialog covers the menu; the menu's texts would show through its panel otherwise.
    std::erase_if(out, [](const gpu::DrawOp& op) { return op.kind() == gpu::DrawKind::Text; });
    const UnlockDialogRects r = unlock_dialog_rects(menu, width, height);
    const float dx = r.box.x, dy = r.box.y, dw = r.box.w;
    const uint32_t font = menu.body_font;
    rect(out, 0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), gray(0, 0, 0, 0.72f));
    rect(out, dx, dy, dw, 224.0f, gray(0.07f, 0.09f, 0.14f));
    text(out, font, dx + 20.0f, dy + 20.0f, 22.0f, gray(0.96f, 0.97f, 1.0f), "Unlock games");
    text(out, font, dx + 20.0f, dy + 52.0f, 14.0f, gray(0.7f, 0.75f, 0.84f), "Enter the password.");
    rect(out, r.field.x, r.field.y, r.field.w, r.field.h, gray(0.12f, 0.16f, 0.24f));
    std::string shown;
    // One bullet for each decoded character, not for each byte: a two-byte "é" shows a single
    // bullet.
    for (size_t pos = 0; pos < menu.unlock_text.size();) {
        size_t length = 1;
        (void)core::decode_utf8_at(menu.unlock_text, pos, &length);
        pos += length;
        shown += "\u2022";
    }
    text(out, font, dx + 32.0f, dy + 90.0f, 16.0f, gray(0.79f, 0.84f, 0.93f), shown.empty() ? "Password" : shown);
    if (menu.unlock_error)
        text(out, font, dx + 20.0f, dy + 133.0f, 13.0f, gray(1.0f, 0.6f, 0.58f), "That password didn't match.");
    const Rgba label = gray(0.97f, 0.98f, 1.0f);
    rect(out, r.cancel.x, r.cancel.y, r.cancel.w, r.cancel.h, gray(0.1f, 0.13f, 0.2f));
    draw_centered_text(out, metrics, font, "Cancel", r.cancel.x + r.cancel.w / 2.0f, dy + 176.0f, 15.0f, label);
    rect(out, r.unlock.x, r.unlock.y, r.unlock.w, r.unlock.h, gray(0.15f, 0.3f, 0.52f));
    draw_centered_text(out, metrics, font, "Unlock", r.unlock.x + r.unlock.w / 2.0f, dy + 176.0f, 15.0f, label);
}

void unlock_field_input(ModSelector& menu, std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t length = 1;
        const char32_t c = core::decode_utf8_at(text, pos, &length);
        const std::string_view character = text.substr(pos, length);
        pos += length;
        if (c == 8 || c == 127) {
            // Back over one whole character: its continuation bytes go with its lead byte.
            if (!menu.unlock_text.empty())
                menu.unlock_text.resize(core::utf8_prefix(menu.unlock_text, menu.unlock_text.size() - 1).size());
        } else if (c == 10 || c == 13) {
            // Only a request: the check waits for unlock_dialog_step, which has the product's
            // digest at hand.
            menu.unlock_submit = true;
        } else if (c == 27) {
            menu.unlock_open = false;
            menu.unlock_submit = false;
            menu.unlock_text.clear();
            menu.unlock_pressed.reset();
            // The dialog is gone: what was typed after Escape in the same text is no password.
            return;
        } else if (c < 32 || (c >= 128 && c <= 159)) {
            continue;
        } else if (core::utf8_char_count(menu.unlock_text) < max_unlock_text_chars) {
            // The limit counts characters, not bytes; at the limit further characters are dropped,
            // while Backspace and submit still work. A decoded U+FFFD is stored as the replacement
            // character instead of its source bytes.
            menu.unlock_text += c == 0xFFFD ? core::replacement_character : character;
        }
    }
}

}  // namespace quorvane::shell
