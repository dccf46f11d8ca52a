#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/handle_slot_map.h"
#include "core/log_rate.h"
#include "gpu/texture_changes.h"
#include "host/gpu_handle_ranges.h"
#include "host/image_decode.h"
#include "host/texture_loader.h"

namespace quorvane::host {

struct TextureSlot {
    std::vector<uint8_t> pixels;   // RGBA8; emptied once the GPU has its copy
    uint32_t width = 0;
    uint32_t height = 0;
    bool nearest = false;          // nearest-texel sampling (pixel art); read at upload
    // Against the texture budget: the footprint while the CPU copy lives, then the GPU copy's
    // bytes; none for a placeholder. Goes with the slot, or with its freed record.
    core::ByteReservation reservation;
};

struct FreedTexture {
    uint32_t handle = 0;
    TextureSlot slot;   // as it stood when freed
};

// The guests' textures: the handle table, the file cache with its reference counts, and the
// queues the GPU side drains after each frame. Frame thread only; the loaders it owns reach it
// only through their result queue.
// What texture_load, which decodes on the frame thread and answers at once, may pass over
// (ImageSize::work_px): any still image a texture may be, but not a long animation or a
// progressive JPEG of many scans, which belong in a file the loaders decode off the frame.
constexpr uint64_t max_inline_decode_work_px = uint64_t{8192} * 8192;

class TextureTable {
public:
    // `loaders` may be null: file loads then keep their placeholders.
    TextureTable(std::filesystem::path mods_root, std::unique_ptr<TextureLoaderPool> loaders);
    ~TextureTable();
    TextureTable(TextureTable&&) noexcept;
    TextureTable& operator=(TextureTable&&) noexcept;

    void set_active_mod(std::string name);

    // Decodes on the calling thread; 0 when the bytes are no image.
    uint32_t load(std::span<const uint8_t> bytes);
    // An image decoded elsewhere (decode_image_rgba), as a new texture; 0 when the table is full.
    uint32_t insert_decoded(DecodedImage image);
    // A 1x1 transparent placeholder at once, its file decoded by the loaders; the same file
    // (by canonical path, size and modification time) shares one handle and counts one reference
    // per call, for the same `owner` (the guest instance that asks): guests never share one.
    // 0 when the path is empty, refused or names no file.
    uint32_t load_file(std::string_view path_text, uint32_t owner = 0);
    // (0, 0) for a handle that is not live.
    std::pair<uint32_t, uint32_t> info(uint32_t handle) const;
    void set_filter(uint32_t handle, int32_t mode);   // 1 = nearest, anything else smooth
    void free(uint32_t handle);                       // drops one file reference, or the texture
    void drop(uint32_t handle);                       // drops the texture, whatever references it has

    // File loads not yet visible: queued, decoding, or decoded and waiting for a flush.
    uint64_t pending() const;
    uint32_t swapped_last_flush() const { return m_swapped_last_flush; }

    // Once per frame before the upload: installs decoded textures under the budget and returns
    // the handles whose GPU copies are now out of date.
    std::vector<uint32_t> flush_async(const TextureUploadBudget& budget);
    std::vector<uint32_t> flush_async() { return flush_async(texture_upload_budget()); }
    // Frees the CPU pixels of the textures the previous frame uploaded.
    void release_uploaded_pixels(std::span<const uint32_t> handles);
    // The frame's one record for the GPU, once per frame after the guests' update: installs
    // decoded textures under the budget (their handles are the replaced ones) and hands over
    // the textures freed since the last record, with their pixels.
    gpu::TextureChanges take_frame_changes(const TextureUploadBudget& budget);
    gpu::TextureChanges take_frame_changes() { return take_frame_changes(texture_upload_budget()); }

    const TextureSlot* get(uint32_t handle) const { return m_textures.get(handle); }
    std::vector<FreedTexture> take_freed_textures() { return std::exchange(m_freed_textures, {}); }
    std::vector<uint32_t> take_freed_handles() { return std::exchange(m_freed_texture_handles, {}); }
    TextureLoaderPool* loaders() { return m_loaders.get(); }
    // Live textures, placeholders included.
    size_t live_count() const { return m_textures.size(); }
    // References texture_load_file holds on a handle (0 for none).
    uint32_t file_references(uint32_t handle) const;

private:
    // The slot's handle; 0, with a warning at most once a second, when the table is full.
    uint32_t insert_slot(TextureSlot slot, std::string_view function);

    std::filesystem::path m_mods_root;
    std::string m_active_mod;
    core::HandleSlotMap<TextureSlot> m_textures =
        core::HandleSlotMap<TextureSlot>::with_base(texture_handle_base, gpu_handle_slots);
    core::LogRate m_full_warnings;  // textures refused because the table is full
    core::LogRate m_work_warnings;  // texture_load images refused for their decoding work
    std::unordered_map<std::string, uint32_t> m_path_handles;   // canonical path, size, mtime → handle
    std::unordered_map<uint32_t, uint32_t> m_ref_counts;        // handle → texture_load_file references
    std::vector<FreedTexture> m_freed_textures;
    std::vector<uint32_t> m_freed_texture_handles;
    uint32_t m_swapped_last_flush = 0;
    std::unique_ptr<TextureLoaderPool> m_loaders;   // last: its workers stop before the table goes
};

// The env host functions over guest memory. Bad ranges give 0 or no effect, never a trap.
int32_t texture_load(TextureTable&, std::span<const uint8_t> memory, int32_t ptr, int32_t len);
int32_t texture_load_file(TextureTable&, std::span<const uint8_t> memory, int32_t path_ptr, int32_t path_len,
                          uint32_t owner = 0);
void texture_info(const TextureTable&, std::span<uint8_t> memory, int32_t handle, int32_t out_ptr);
void texture_set_filter(TextureTable&, int32_t handle, int32_t mode);
void texture_free(TextureTable&, int32_t handle);
int32_t textures_pending(const TextureTable&);
int32_t texture_swapped_count(const TextureTable&);

}  // namespace quorvane::host
