/*
 * Keeps the live textures behind guest handles, from loading through upload to release. Bytes in
 * memory are decoded at once, while a file gets a placeholder slot and a job for the loader pool,
 * whose result replaces the placeholder when a later frame flushes. Loads of one file by one owner
 * share a handle through a reference count, and the slot goes when the last reference is freed.
 * Freed slots wait in a list until the frame's changes are taken. The functions at the end check
 * guest pointers and convert handles around the table's methods.
 */
#include "host/texture_table.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "host/asset_profile.h"
#include "host/guest_paths.h"
#include "host/image_decode.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {
namespace {
constexpr std::string_view imports_target = "runtime::wasm_imports";
constexpr std::string_view loader_target = "runtime::wasm";
// Paths longer than this get a diagnostic line: mods have passed garbage pointers here before.
constexpr size_t long_path_bytes = 40;
constexpr size_t logged_path_bytes = 80;

// What makes two loads the same file: its place and its state on disk, so a file changed
// since its texture was made loads afresh.
std::string file_key(const std::filesystem::path& file) {
    // A file of 1024 bytes changed at 12 s and 5 ns gives its path, 1024 and 12000000005, each on
    // its own line. When stat fails the path alone is the key, so changes on disk then go unseen.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return file.string();
    return fmt::format("{}\n{}\n{}", file.string(), st.st_size,
                       int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
}

// A decoded image as a slot counted against the budget; none when the budget refuses it.
std::optional<TextureSlot> counted_slot(DecodedImage image, std::string_view what) {
    auto counted = reserve_texture_bytes(image.width, image.height, what);
    if (!counted) return std::nullopt;
    return TextureSlot{std::move(image.pixels), image.width, image.height, false, std::move(*counted)};
}

}  // namespace

// `loaders` may be null: file loads then keep their placeholder, and nothing counts as pending.
TextureTable::TextureTable(std::filesystem::path mods_root, std::unique_ptr<TextureLoaderPool> loaders)
    : m_mods_root(std::move(mods_root)), m_loaders(std::move(loaders)) {}

TextureTable::~TextureTable() = default;
TextureTable::TextureTable(TextureTable&&) noexcept = default;
TextureTable& TextureTable::operator=(TextureTable&&) noexcept = default;

// Affects later file lookups only; a job already queued carries its resolved path.
void TextureTable::set_active_mod(std::string name) { m_active_mod = std::move(name); }

uint32_t TextureTable::load(std::span<const uint8_t> bytes) {
    // The headers first: a refused image is never decoded.
    auto size = read_image_size(bytes);
    if (!size.ok()) return 0;
    // This decode runs inside the guest's call, so the limit is on the work it takes, which can
    // differ from the image's width times height.
    if (size->work_px > max_inline_decode_work_px) {
        if (m_work_warnings.allow())
            log::warn(imports_target,
                      "texture_load: refused: a {}x{} image whose decoding passes over {} pixels, past the {} the "
                      "frame may wait for; load it from a file with texture_load_file{}",
                      size->width, size->height, size->work_px, max_inline_decode_work_px,
                      m_work_warnings.held_back_note());
        return 0;
    }
    // Reserved from the header's size before decoding, so an image the budget refuses costs no
    // pixel memory.
    auto counted = reserve_texture_bytes(size->width, size->height, "texture_load");
    if (!counted) return 0;
    auto image = decode_image_rgba(bytes);
    if (!image.ok()) return 0;
    // The reservation must match the pixels really held, so an image whose decoded size differs
    // from its header is counted again by its decoded size, and refused if that does not fit.
    if (image->width != size->width || image->height != size->height) {
        auto slot = counted_slot(std::move(image).value(), "texture_load");
        return slot ? insert_slot(std::move(*slot), "texture_load") : 0;
    }
    return insert_slot({std::move(image->pixels), image->width, image->height, false, std::move(*counted)},
                       "texture_load");
}

uint32_t TextureTable::insert_decoded(DecodedImage image) {
    auto slot = counted_slot(std::move(image), "texture");
    return slot ? insert_slot(std::move(*slot), "texture") : 0;
}

// Handle 0 means the table is full. The slot was passed by value, so on refusal its pixels and
// reservation end with this call.
uint32_t TextureTable::insert_slot(TextureSlot slot, std::string_view function) {
    const uint32_t handle = m_textures.insert(std::move(slot));
    if (handle == 0 && m_full_warnings.allow())
        log::warn(imports_target, "{}: refused: {} textures are live, the most there may be{}", function,
                  m_textures.size(), m_full_warnings.held_back_note());
    return handle;
}

// Returns before the image is decoded: a nonzero handle says the file was found and has a slot,
// not that it decodes. The owner is part of the key, so owner 1 loading a file twice gets one
// handle with count 2, while owner 2 gets a handle of its own.
uint32_t TextureTable::load_file(std::string_view text, uint32_t owner) {
    if (text.empty()) return 0;
    std::string shown = loggable_guest_text(text);

    auto found = find_mod_file(ModFolders{m_mods_root, m_active_mod}, text);
    if (!found.ok()) {
        log::error(imports_target, "texture_load_file: refused path {}: {}", shown, found.error());
        return 0;
    }
    if (!*found) {
        log::error(imports_target, "texture_load_file: not found: {} (tried {})", shown,
                   loggable_guest_text((m_mods_root / std::string(text)).string()));
        return 0;
    }
    // The lookup already resolved links: the path is canonical here.
    const std::filesystem::path& file = **found;
    std::string key = fmt::format("{}\n{}", owner, file_key(file));

    if (auto cached = m_path_handles.find(key); cached != m_path_handles.end()) {
        uint32_t handle = cached->second;
        if (m_textures.get(handle)) {
            uint32_t& count = m_ref_counts[handle];
            // Stops at the maximum, since wrapping to 0 would let the next free remove a texture
            // still in use.
            if (count < std::numeric_limits<uint32_t>::max()) ++count;
            return handle;
        }
        // The handle has no slot any more, so both records go and the load continues as for a new
        // file.
        m_ref_counts.erase(handle);
        m_path_handles.erase(cached);
    }

    // One transparent black pixel, drawable until the decode arrives. It carries no budget
    // reservation; the real one comes with the result.
    uint32_t handle = insert_slot({std::vector<uint8_t>(4, 0), 1, 1, false}, "texture_load_file");
    if (handle == 0) return 0;
    m_path_handles[key] = handle;
    m_ref_counts[handle] = 1;

    auto queued = m_loaders ? m_loaders->submit({file, std::string(text), handle})
                            : Result<void>(Error::msg("no texture loader is running"));
    // A job that cannot be queued is only logged: the guest still gets a valid handle, which stays
    // a 1x1 placeholder.
    if (!queued.ok()) log::error(loader_target, "texture_load_file: failed to queue decode: {}", queued.error());
    log::info(imports_target, "texture_load_file(native): placeholder -> handle {} for {}", handle, shown);
    return handle;
}

// A file texture reports 1x1 until its decode is flushed; 0x0 means the handle has no slot.
std::pair<uint32_t, uint32_t> TextureTable::info(uint32_t handle) const {
    const TextureSlot* slot = m_textures.get(handle);
    return slot ? std::pair{slot->width, slot->height} : std::pair{0u, 0u};
}

void TextureTable::set_filter(uint32_t handle, int32_t mode) {
    // Only mode 1 selects nearest; any other value turns it off.
    if (TextureSlot* slot = m_textures.get_mut(handle)) slot->nearest = mode == 1;
}

// With a count of 2 the first call lowers it to 1 and returns, and the second removes the texture.
// Handles without a count, such as those from `load`, go at the first call.
void TextureTable::free(uint32_t handle) {
    if (auto count = m_ref_counts.find(handle); count != m_ref_counts.end()) {
        if (count->second > 1) {
            --count->second;
            return;
        }
        m_ref_counts.erase(count);
    }
    // The path must be forgotten with the slot, or a later load of the file could be given this
    // handle.
    std::erase_if(m_path_handles, [&](const auto& entry) { return entry.second == handle; });
    if (auto removed = m_textures.remove(handle)) {
        // The slot moves here whole, so its reservation stays counted until the frame takes the
        // change.
        m_freed_textures.push_back({handle, std::move(*removed)});
        m_freed_texture_handles.push_back(handle);
    }
}

// Erasing the count first makes `free` remove the texture however many references were left.
void TextureTable::drop(uint32_t handle) {
    m_ref_counts.erase(handle);
    free(handle);
}

uint64_t TextureTable::pending() const {
    if (!m_loaders) return 0;
    // The count first: a worker queues its result before it lowers the count, so reading in
    // this order can see a texture twice but never miss one in flight.
    uint64_t pending = m_loaders->pending();
    return pending + m_loaders->results_waiting();
}

uint32_t TextureTable::file_references(uint32_t handle) const {
    auto count = m_ref_counts.find(handle);
    return count == m_ref_counts.end() ? 0 : count->second;
}

std::vector<uint32_t> TextureTable::flush_async(const TextureUploadBudget& budget) {
    auto start = std::chrono::steady_clock::now();
    bool profiling = asset_profiling_enabled();
    std::vector<TextureResult> results;
    if (m_loaders) results = m_loaders->take_results(budget);

    uint64_t bytes = 0;
    std::vector<uint32_t> applied;
    for (auto& result : results) {
        bytes += result.pixels.size();
        TextureSlot* slot = m_textures.get_mut(result.handle);
        if (!slot) continue;   // freed while it decoded: its reservation goes with the result
        slot->width = result.width;
        slot->height = result.height;
        slot->pixels = std::move(result.pixels);
        // Pixels and reservation move together, so the budget count lives as long as the slot that
        // holds them.
        slot->reservation = std::move(result.reservation);
        applied.push_back(result.handle);
    }
    // Results whose texture was freed in the meantime are not counted.
    m_swapped_last_flush = uint32_t(applied.size());
    report_texture_refusals();
    if (profiling && !results.empty())
        log::info(loader_target, "asset_profile flush swapped={} bytes={} flush_ms={:.3f}", results.size(), bytes,
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return applied;
}

// To be called only for textures already uploaded, as the CPU copy is gone afterwards.
void TextureTable::release_uploaded_pixels(std::span<const uint32_t> handles) {
    if (handles.empty()) return;
    uint64_t bytes = 0;
    for (uint32_t handle : handles) {
        TextureSlot* slot = handle ? m_textures.get_mut(handle) : nullptr;
        if (!slot) continue;
        bytes += slot->pixels.size();
        // Swapping with an empty vector gives the memory back; `clear` would keep the capacity.
        std::vector<uint8_t>().swap(slot->pixels);
        // With a mip chain of 84 bytes the reservation was three times that, 252, and falls to 84
        // for the GPU copy alone.
        slot->reservation.shrink_to(texture_gpu_bytes(slot->width, slot->height, slot->nearest));
    }
    if (bytes != 0 && asset_profiling_enabled())
        log::info(loader_target, "asset_profile release_pixels textures={} bytes={}", handles.size(), bytes);
}

// Each change is handed out once: pixels and reservations of freed textures move to the receiver,
// and both freed lists are emptied for the next frame.
gpu::TextureChanges TextureTable::take_frame_changes(const TextureUploadBudget& budget) {
    gpu::TextureChanges changes;
    changes.replaced = flush_async(budget);
    changes.freed.reserve(m_freed_textures.size());
    for (FreedTexture& freed : m_freed_textures)
        changes.freed.push_back({freed.handle, freed.slot.width, freed.slot.height, freed.slot.nearest,
                                 std::move(freed.slot.pixels), std::move(freed.slot.reservation)});
    m_freed_textures.clear();
    m_freed_texture_handles.clear();
    return changes;
}

int32_t texture_load(TextureTable& table, std::span<const uint8_t> memory, int32_t ptr, int32_t len) {
    auto bytes = wasm::GuestView(memory).range(ptr, len);
    if (!bytes) return 0;
    return int32_t(table.load(*bytes));
}

int32_t texture_load_file(TextureTable& table, std::span<const uint8_t> memory, int32_t path_ptr, int32_t path_len,
                          uint32_t owner) {
    std::string text = wasm::GuestView(memory).read_text(path_ptr, path_len);
    // Diagnostic only: a path of 41 bytes is logged and one of 40 is not, and the load goes ahead
    // either way.
    if (path_len > int32_t(long_path_bytes) && log::enabled(log::Level::Info, imports_target))
        log::info(imports_target, "texture_load_file: raw ptr={} len={} path_empty={} path={}", path_ptr, path_len,
                  text.empty(), loggable_guest_text(text, logged_path_bytes));
    return int32_t(table.load_file(text, owner));
}

// Writes two 32-bit values, width then height; an unknown handle writes two zeros.
void texture_info(const TextureTable& table, std::span<uint8_t> memory, int32_t handle, int32_t out_ptr) {
    auto [width, height] = table.info(uint32_t(handle));
    const uint32_t size[2] = {width, height};
    wasm::GuestView(memory).write_record(uint32_t(out_ptr), size);
}

void texture_set_filter(TextureTable& table, int32_t handle, int32_t mode) { table.set_filter(uint32_t(handle), mode); }

void texture_free(TextureTable& table, int32_t handle) { table.free(uint32_t(handle)); }

int32_t textures_pending(const TextureTable& table) {
    uint64_t pending = table.pending();
    // Capped at 2147483647, as a larger count would turn negative in the guest's signed result.
    return int32_t(std::min<uint64_t>(pending, uint64_t(std::numeric_limits<int32_t>::max())));
}

int32_t texture_swapped_count(const TextureTable& table) { return int32_t(table.swapped_last_flush()); }

}  // namespace quorvane::host
