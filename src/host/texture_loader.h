#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_budget.h"
#include "core/result.h"

namespace quorvane::host {

class AssetProfile;

// One decode request from texture_load_file.
struct TextureJob {
    std::filesystem::path path;   // the resolved file to read
    std::string display_path;     // the path as the mod wrote it: for logs, extension and profile category
    uint32_t handle = 0;          // the placeholder the result replaces
};

// One decoded texture waiting for the frame thread.
struct TextureResult {
    uint32_t handle = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;   // RGBA8, width * height * 4 bytes
    core::ByteReservation reservation;   // texture_footprint_bytes, against the texture budget
};

// What a texture of this size is counted for against the process-wide texture budget while its
// CPU copy lives: that copy with the mip levels its first draw builds from it, the upload of
// those levels, and the GPU copy the upload makes (three times the bytes of the whole mip
// chain). Counting the upload and the GPU copy from the decode on means a texture the budget
// admitted can always be drawn.
uint64_t texture_footprint_bytes(uint32_t width, uint32_t height);
// What it is counted for once the CPU copy is released after the upload: the GPU copy alone.
uint64_t texture_gpu_bytes(uint32_t width, uint32_t height, bool nearest);
// The budget's reservation for a texture of that size; none (and a refusal noted for the frame
// thread to report, naming `what`) when it would pass the limit.
std::optional<core::ByteReservation> reserve_texture_bytes(uint32_t width, uint32_t height, std::string_view what);
// Frame thread, once a frame: the refusals since the last frame, in one warning.
void report_texture_refusals();

// No texture a game ships comes near this; a bigger file is refused before it is read into
// memory. Image assets a user imports are held to it too.
constexpr uint64_t max_texture_file_bytes = 256ull << 20;

// Decoded pixels the pool holds at once, being decoded or waiting for the frame thread. A job
// whose image would pass it waits until enough results are taken; one image alone may always
// start, and the decoder's side limit keeps any one within this.
constexpr uint64_t max_decoded_bytes_in_flight = 256ull << 20;

// How much decoded pixel data one frame installs into the texture table. The first waiting
// texture is always taken, so one larger than the byte limit still arrives, alone.
struct TextureUploadBudget {
    static constexpr uint64_t default_bytes_per_frame = 2'097'152;
    static constexpr uint64_t unlimited = std::numeric_limits<uint64_t>::max();
    uint64_t bytes_per_frame = default_bytes_per_frame;
    uint64_t swaps_per_frame = unlimited;
};

// An unsigned decimal with at most one leading "+", no blanks, within u64; nothing otherwise.
std::optional<uint64_t> parse_budget_value(std::string_view text);
// QUORVANE_TEX_BYTES_PER_FRAME and QUORVANE_TEX_SWAPS_PER_FRAME as they stand now; unset,
// malformed or 0 gives the default.
TextureUploadBudget read_texture_upload_budget();
// The process-wide budget: the environment is read once, at the first call from any thread.
const TextureUploadBudget& texture_upload_budget();
// How many results from the front of the queue one frame takes.
size_t budgeted_result_count(std::span<const TextureResult> queue, const TextureUploadBudget&);

// Loader threads for `parallelism` processors (0 when unknown): one fewer, at least 2, at most 4.
unsigned texture_loader_count(unsigned parallelism);

// Worker threads that read and decode texture files off the frame thread. Jobs wait in one
// FIFO queue; results wait in arrival order until the frame thread takes them.
class TextureLoaderPool {
public:
    // Starts `workers` threads "quorvane-texture-loader-{i}"; one that cannot start is skipped.
    static std::unique_ptr<TextureLoaderPool> start(unsigned workers);
    // Sized by texture_loader_count from the machine's parallelism.
    static std::unique_ptr<TextureLoaderPool> start();
    // Drops the jobs not yet taken; each worker finishes its current one and is joined.
    ~TextureLoaderPool();
    TextureLoaderPool(const TextureLoaderPool&) = delete;
    TextureLoaderPool& operator=(const TextureLoaderPool&) = delete;

    // Counts the job as pending and queues it; an error when no worker is running.
    Result<void> submit(TextureJob job);
    // Jobs submitted and not yet finished (queued as a result, or failed).
    uint64_t pending() const;
    // Results decoded and not yet taken.
    size_t results_waiting() const;
    // Decoded bytes reserved now: images being decoded and results not yet taken.
    uint64_t decoded_bytes_in_flight() const;
    // Removes the results one frame may take under the budget, in arrival order.
    std::vector<TextureResult> take_results(const TextureUploadBudget& budget);
    // Waits until no job is pending; false when the limit passed first. For headless runs and tests.
    bool wait_idle(std::chrono::milliseconds limit) const;

    size_t worker_count() const;
    // The decode totals; counted only while QUORVANE_PROFILE_ASSETS is set.
    const AssetProfile& profile() const;

    struct Shared;   // the queues the workers share; defined with them

private:
    explicit TextureLoaderPool(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> m_shared;
    struct Workers;
    std::unique_ptr<Workers> m_workers;   // last: joined before the shared state can go
};

}  // namespace quorvane::host
