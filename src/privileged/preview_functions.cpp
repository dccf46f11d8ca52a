/*
 * Feeds images to the shell's console rows from two queues, the agent's previews and the asset
 * images pushed by path. A push checks and loads a file into the asset queue, and a blit takes one
 * waiting image, agent queue first, and records it with its rows in the host's preview_blits.
 * Scrolling shifts those recorded placements and also adds to a running sum. Clearing and overlay
 * visibility only set fields in the host state.
 */
#include "privileged/preview_functions.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/read_file.h"
#include "toolchain/project_paths.h"

namespace quorvane::privileged {

namespace {

// Signed console rows move with wrapping, as the shell's own i32 arithmetic does.
int32_t wrapping_sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
// The sum is formed in unsigned arithmetic because signed overflow is undefined in C++: INT32_MAX
// plus 1 gives INT32_MIN here.
int32_t wrapping_add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

}  // namespace

int32_t llm_preview_count(PrivilegedCall& call) {
    size_t count = call.host.asset_previews.size();
    if (auto* agent = call.host.agent.get()) count += agent->previews->size();
    return static_cast<int32_t>(std::min<size_t>(count, INT32_MAX));
}

// Only the agent's queue is looked at, so this can give 0 while llm_preview_count is above 0
// because of asset images. The front preview is read, not removed. A 640 by 480 preview gives 640
// * 2^32 + 480.
int64_t llm_preview_dims(PrivilegedCall& call) {
    auto* agent = call.host.agent.get();
    if (agent == nullptr) return 0;
    auto dims = agent->previews->read_front([](const host::AgentPreview& preview) {
        return static_cast<int64_t>((uint64_t{preview.width} << 32) | preview.height);
    });
    return dims.value_or(0);
}

int32_t llm_preview_blit(PrivilegedCall& call, int32_t top_row, int32_t max_rows, int32_t max_cols) {
    host::HostState& host = call.host;
    std::optional<std::vector<uint8_t>> image;
    if (auto* agent = host.agent.get())
        if (auto preview = agent->previews->pop_front()) image = std::move(preview->png);
    // Asset images get their turn only when there is no agent or its queue is empty. The bytes are
    // moved out first, then the emptied slot is erased.
    if (!image && !host.asset_previews.empty()) {
        image = std::move(host.asset_previews.front());
        host.asset_previews.erase(host.asset_previews.begin());
    }
    if (!image) return 0;
    host.preview_blits.push_back({std::move(*image), top_row, max_rows, max_cols});
    // Drops from the front, where the oldest are: with 33 entries and a cap of 32, the range to
    // erase is exactly the first one.
    if (host.preview_blits.size() > max_preview_blits)
        host.preview_blits.erase(host.preview_blits.begin(),
                                 host.preview_blits.end() - static_cast<std::ptrdiff_t>(max_preview_blits));
    // This is the caller's own max_rows handed back, not a height measured from the image.
    return max_rows;
}

void llm_preview_scroll_notify(PrivilegedCall& call, int32_t dy) {
    host::HostState& host = call.host;
    // With dy 3 the sum grows by 3 and a placement at row 10 moves to row 7.
    host.preview_scroll = wrapping_add(host.preview_scroll, dy);
    // A placement of this frame moves at once; the held images move by the sum in the frame loop.
    for (auto& blit : host.preview_blits) blit.top_row = wrapping_sub(blit.top_row, dy);
}

void llm_preview_clear_all(PrivilegedCall& call) { call.host.clear_previews = true; }

void llm_overlay_visible(PrivilegedCall& call, int32_t flag) { call.host.overlay_visible = flag != 0; }

int32_t assets_preview_push(PrivilegedCall& call, int32_t ptr, int32_t len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string path = read_guest_string(memory, ptr, len);
    if (path.empty()) return 0;
    host::HostState& host = call.host;
    // Checked before the path is resolved, so a full queue costs no file access.
    if (host.asset_previews.size() >= max_asset_previews) return 0;
    auto resolved = toolchain::resolve_mod_path(std::filesystem::path(host.mods_root) / host.active_mod_name, path);
    if (!resolved) return 0;
    // Opened without blocking and only as a regular file: a FIFO or a device cannot stall the frame.
    auto bytes = core::read_regular_file(resolved.value(), max_preview_file_bytes);
    if (!bytes) return 0;
    const std::string& data = bytes.value();
    static constexpr unsigned char png_start[4] = {0x89, 'P', 'N', 'G'};
    // At least 8 bytes are required, though only the first 4 are compared. The cast matters where
    // char is signed: the byte 0x89 would otherwise compare as -119 against 137 and no PNG would
    // match.
    if (data.size() <= 7 || !std::equal(std::begin(png_start), std::end(png_start), data.begin(),
                                        [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
        return 0;
    host.asset_previews.emplace_back(data.begin(), data.end());
    return 1;
}

}  // namespace quorvane::privileged
