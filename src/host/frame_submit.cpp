/*
 * Turns a guest's command buffer into the frame's draw list and serves the performance text back
 * to guests. submit_guest_frame checks the range, decodes, counts, then hands the records to
 * apply_frame_submit, which alone decides what survives from an earlier submit that was not yet
 * rendered. All state lives in the FrameDrawState passed in, and it is changed only after decoding
 * has succeeded. The two perf functions only read the text they are given.
 */
#include "host/frame_submit.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "host/command_buffer.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {
namespace {

constexpr std::string_view log_target = "runtime::framework";
constexpr std::string_view imports_log_target = "runtime::wasm_imports";

constexpr float frame_budget_ms = 16.667f;

// A plain decimal number as the performance line writes it: an optional sign, digits with an
// optional fraction and exponent, or inf/nan. Anything else, a space included, fails.
std::optional<float> parse_decimal_f32(std::string_view text) {
    // from_chars accepts a minus but no plus, so the plus is stripped here. A second sign is
    // refused, or "+-5" would parse as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    // from_chars would also take the "nan(...)" form, so any parenthesis is refused beforehand.
    if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
    float value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                     std::chars_format::general);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

void count_ops(FrameDrawState& state, uint64_t n) {
    constexpr uint64_t max = std::numeric_limits<uint32_t>::max();
    // The sum is made in 64 bits so it can be clamped: 4294967290 plus 10 gives 4294967295 rather
    // than wrapping to 4.
    uint64_t total = uint64_t(state.ops_this_frame) + n;
    state.ops_this_frame = uint32_t(total > max ? max : total);
    if (state.ops_this_frame > state.ops_peak) state.ops_peak = state.ops_this_frame;
}

size_t apply_frame_submit(FrameDrawState& state, std::vector<gpu::DrawOp>&& decoded,
                          const RenderTargetLive& is_live) {
    std::vector<gpu::DrawOp> old = std::move(state.draw_list);
    state.draw_list.clear();
    // The common case, the first submit after a render, moves the new list in untouched.
    if (old.empty()) {
        state.draw_list = std::move(decoded);
        return 0;
    }

    std::vector<gpu::DrawOp> carried;
    // Room for the decoded records too, so they are appended without growing the list again.
    carried.reserve(std::min(old.size(), max_carried_ops) + decoded.size());
    std::vector<uint8_t> open_blocks;  // one liveness flag per open render-target block
    // tracked_blend is the mode in force at this point of the old list, emitted_blend the mode the
    // carried list has set so far. A blend record is written only when a kept record needs a
    // different one. For example, blend 2, begin live target, text, end, blend 0, quad becomes
    // blend 2, begin, text, end, blend 0: the quad is dropped and 5 is returned, added blend
    // records included.
    uint8_t tracked_blend = 0;
    uint8_t emitted_blend = 0;
    auto keep = [&](gpu::DrawOp&& op) {
        if (tracked_blend != emitted_blend) {
            carried.emplace_back(gpu::draw::SetBlendMode{.mode = tracked_blend});
            emitted_blend = tracked_blend;
        }
        carried.push_back(std::move(op));
    };
    for (gpu::DrawOp& op : old) {
        switch (op.kind()) {
            case gpu::DrawKind::BeginRenderTarget: {
                // An empty is_live counts every target as dead, since calling an empty
                // std::function would throw.
                bool live = is_live && is_live(op.as<gpu::draw::BeginRenderTarget>().render_target);
                open_blocks.push_back(live);
                if (live) keep(std::move(op));
                break;
            }
            case gpu::DrawKind::EndRenderTarget: {
                // An end without a begin is dropped, so the carried blocks stay balanced.
                if (open_blocks.empty()) break;
                bool live = open_blocks.back();
                open_blocks.pop_back();
                if (live) keep(std::move(op));
                break;
            }
            case gpu::DrawKind::SetBlendMode:
                tracked_blend = op.as<gpu::draw::SetBlendMode>().mode;
                break;
            default:
                // Only the innermost open block decides. Records outside any block were meant for
                // the screen, which the new submission replaces.
                if (!open_blocks.empty() && open_blocks.back()) keep(std::move(op));
                break;
        }
    }
    for (uint8_t live : open_blocks) {
        // A live block the guest never closed is ended here, or the new on-screen records would be
        // drawn into its target.
        if (live) carried.emplace_back(gpu::draw::EndRenderTarget{});
    }
    // The decoded records expect to start from blend mode 0, so a carried mode must not leak into
    // them.
    if (emitted_blend != 0) carried.emplace_back(gpu::draw::SetBlendMode{.mode = 0});
    old.clear();  // dropped text and mesh records release their data here

    // Over the limit everything carried is discarded, not just the excess, as a cut could split a
    // block. Exactly 65536 records are still kept.
    if (carried.size() > max_carried_ops) {
        log::warn(log_target, "frame_submit: dropping {} undrawn offscreen ops", carried.size());
        state.draw_list = std::move(decoded);
        return 0;
    }
    size_t n = carried.size();
    if (n == 0) {
        state.draw_list = std::move(decoded);
        return 0;
    }
    for (gpu::DrawOp& op : decoded) carried.push_back(std::move(op));
    state.draw_list = std::move(carried);
    return n;
}

void submit_guest_frame(FrameDrawState& state, std::optional<std::span<const uint8_t>> memory,
                        int32_t ptr, int32_t len, const RenderTargetLive& is_live) {
    if (!memory) return;
    auto bytes = wasm::GuestView(*memory).range(ptr, len);
    if (!bytes) return;
    auto decoded = decode_command_buffer(*bytes);
    if (!decoded.ok()) {
        log::error(imports_log_target, "frame_submit decode error: {}", decoded.error().message());
        return;
    }
    // The size must be read before the next line moves the decoded list away.
    count_ops(state, decoded->size());
    apply_frame_submit(state, std::move(decoded).value(), is_live);
}

std::vector<gpu::DrawOp> clone_draw_list(std::span<const gpu::DrawOp> list) {
    return std::vector<gpu::DrawOp>(list.begin(), list.end());
}

int32_t perf_stats(std::string_view perf_text, std::optional<std::span<uint8_t>> memory,
                   int32_t out_ptr, int32_t out_cap) {
    if (out_cap < 0) return 0;  // the result counts bytes in an i32
    // Compared in 64 bits so the text size is not narrowed first: a capacity of 100 and 40 bytes
    // of text give 40.
    size_t n = std::min<uint64_t>(uint64_t(out_cap), perf_text.size());
    if (memory && n > 0) {
        wasm::GuestView(*memory).write_bytes(uint32_t(out_ptr),
                                             std::span(reinterpret_cast<const uint8_t*>(perf_text.data()), n));
    }
    return int32_t(n);  // n ≤ out_cap, so it fits
}

float perf_budget(std::string_view perf_text) {
    constexpr std::string_view work = "work:";
    size_t start = perf_text.find(work);
    if (start == std::string_view::npos) return 0.0f;
    start += work.size();
    size_t end = perf_text.find("ms", start);
    if (end == std::string_view::npos) return 0.0f;
    auto value = parse_decimal_f32(perf_text.substr(start, end - start));
    if (!value) return 0.0f;
    // With "work:8.3335ms" the result is 0.5. A figure above the budget gives more than 1, as
    // nothing is clamped.
    return *value / frame_budget_ms;
}

}  // namespace quorvane::host
