#include "host/texture_loader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/bytes.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/thread.h"
#include "gpu/mip_chain.h"
#include "host/asset_profile.h"
#include "host/guest_paths.h"
#include "host/image_decode.h"

namespace quorvane::host {
namespace {
constexpr std::string_view log_target = "runtime::wasm";
// Idle workers wake this often to re-check for shutdown even if a notification was missed.
constexpr auto idle_wake_interval = std::chrono::milliseconds(250);
constexpr unsigned min_texture_loaders = 2;
constexpr unsigned max_texture_loaders = 4;

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The file's bytes in the words the texture_load_file log lines use. A FIFO or device would block
// the worker or never end; only plain files are textures.
Result<std::string> read_texture_file(const std::filesystem::path& path) {
    core::ReadFileFailure why;
    auto bytes = core::read_regular_file(path, max_texture_file_bytes, &why);
    if (bytes.ok()) return bytes;
    switch (why.cause) {
        case core::ReadFileFailure::Cause::NotRegular: return Error::msg("not a regular file");
        case core::ReadFileFailure::Cause::TooLarge:
            return Error::msg("file is {} bytes; the limit is {}", why.size, max_texture_file_bytes);
        default: return Error::msg("{}", why.err != 0 ? std::strerror(why.err) : "read failed");
    }
}

uint64_t budget_from_env(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    if (!value) return fallback;
    auto parsed = parse_budget_value(value);
    return parsed && *parsed != 0 ? *parsed : fallback;
}
}  // namespace

uint64_t texture_footprint_bytes(uint32_t width, uint32_t height) {
    return 3 * texture_gpu_bytes(width, height, false);
}

uint64_t texture_gpu_bytes(uint32_t width, uint32_t height, bool nearest) {
    return gpu::mip_chain_bytes(width, height, gpu::mip_level_count(width, height, nearest));
}

std::optional<core::ByteReservation> reserve_texture_bytes(uint32_t width, uint32_t height, std::string_view what) {
    const uint64_t bytes = texture_footprint_bytes(width, height);
    core::ByteBudget& budget = core::texture_budget();
    auto held = budget.reserve(bytes);
    if (!held) budget.note_refusal(fmt::format("{} ({}x{}) refused: {}", what, width, height, budget.refusal(bytes)));
    return held;
}

void report_texture_refusals() { core::texture_budget().report_refusals(log_target); }

std::optional<uint64_t> parse_budget_value(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = uint64_t(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

TextureUploadBudget read_texture_upload_budget() {
    TextureUploadBudget budget;
    budget.bytes_per_frame =
        budget_from_env("QUORVANE_TEX_BYTES_PER_FRAME", TextureUploadBudget::default_bytes_per_frame);
    budget.swaps_per_frame = budget_from_env("QUORVANE_TEX_SWAPS_PER_FRAME", TextureUploadBudget::unlimited);
    return budget;
}

const TextureUploadBudget& texture_upload_budget() {
    static const TextureUploadBudget budget = read_texture_upload_budget();
    return budget;
}

size_t budgeted_result_count(std::span<const TextureResult> queue, const TextureUploadBudget& budget) {
    if (queue.empty()) return 0;
    size_t taken = 1;
    uint64_t total = queue[0].pixels.size();
    for (size_t i = 1; i < queue.size(); ++i) {
        uint64_t bytes = queue[i].pixels.size();
        total = total > std::numeric_limits<uint64_t>::max() - bytes ? std::numeric_limits<uint64_t>::max()
                                                                      : total + bytes;
        if (taken >= budget.swaps_per_frame || total > budget.bytes_per_frame) break;
        ++taken;
    }
    return taken;
}

unsigned texture_loader_count(unsigned parallelism) {
    unsigned wanted = parallelism == 0 ? 0 : parallelism - 1;
    return std::clamp(wanted, min_texture_loaders, max_texture_loaders);
}

struct TextureLoaderPool::Shared {
    std::mutex jobs_mutex;
    std::condition_variable jobs_ready;
    std::deque<TextureJob> jobs;   // guarded by jobs_mutex
    bool closed = false;           // guarded by jobs_mutex
    size_t running_workers = 0;    // guarded by jobs_mutex

    // Raised before a job is queued and lowered under results_mutex together with queueing its
    // result, so pending plus waiting results never reads 0 while a texture is still on its way,
    // and reads 0 as soon as the last result has been taken.
    std::atomic<uint64_t> pending{0};
    mutable std::mutex idle_mutex;   // guards nothing but the wait below
    mutable std::condition_variable idle;

    mutable std::mutex results_mutex;
    std::vector<TextureResult> results;   // guarded by results_mutex, arrival order
    uint64_t in_flight_bytes = 0;         // guarded by results_mutex: reserved decoded bytes
    std::condition_variable budget_freed; // waited on with results_mutex

    AssetProfile profile;   // has its own lock

    // Set once the pool is dropped: a decode in progress gives up at its next row, so leaving
    // never waits for a long image.
    std::atomic<bool> stopping{false};
};

struct TextureLoaderPool::Workers {
    std::vector<core::Thread> threads;
};

namespace {

bool closed(TextureLoaderPool::Shared& shared) {
    std::lock_guard lock(shared.jobs_mutex);
    return shared.closed;
}

// Waits until `bytes` more decoded bytes fit the pool's budget and reserves them; false when
// the pool closed first. With nothing in flight any image may start, so none waits for ever.
bool reserve_decoded_bytes(TextureLoaderPool::Shared& shared, uint64_t bytes) {
    std::unique_lock lock(shared.results_mutex);
    while (shared.in_flight_bytes > 0 && shared.in_flight_bytes + bytes > max_decoded_bytes_in_flight) {
        lock.unlock();
        if (closed(shared)) return false;
        lock.lock();
        shared.budget_freed.wait_for(lock, idle_wake_interval);
    }
    shared.in_flight_bytes += bytes;
    return true;
}

void release_decoded_bytes_locked(TextureLoaderPool::Shared& shared, uint64_t bytes) {
    shared.in_flight_bytes -= std::min(bytes, shared.in_flight_bytes);
    shared.budget_freed.notify_all();
}

void release_decoded_bytes(TextureLoaderPool::Shared& shared, uint64_t bytes) {
    std::lock_guard lock(shared.results_mutex);
    release_decoded_bytes_locked(shared, bytes);
}

void log_decode_failure(std::string_view shown, const Error& error) {
    log::error(log_target, "texture_load_file: image decode failed: {}", shown);
    log::debug(log_target, "texture {} does not decode: {}", shown, error);
}

std::optional<TextureResult> run_job(TextureLoaderPool::Shared& shared, const TextureJob& job) {
    auto job_start = Clock::now();
    std::string shown = loggable_guest_text(job.display_path);
    auto file = read_texture_file(job.path);
    if (!file.ok()) {
        log::error(log_target, "texture_load_file: {}: {}", shown, file.error());
        return std::nullopt;
    }
    const std::span<const uint8_t> bytes = core::text_bytes(*file);
    double read_ms = elapsed_ms(job_start);
    // The headers say what the decode will hold; a bomb fails here, before any pixel exists.
    auto size = read_image_size(bytes);
    if (!size.ok()) {
        log_decode_failure(shown, size.error());
        return std::nullopt;
    }
    // Counted against the process-wide budget before any pixel exists: a refused texture keeps
    // its placeholder, as one that does not decode does.
    auto counted = reserve_texture_bytes(size->width, size->height, fmt::format("texture_load_file: {}", shown));
    if (!counted) return std::nullopt;
    const uint64_t reserved = size->rgba_bytes();
    if (!reserve_decoded_bytes(shared, reserved)) return std::nullopt;
    auto decode_start = Clock::now();
    auto image = decode_image_rgba(bytes, &shared.stopping);
    if (!image.ok()) {
        release_decoded_bytes(shared, reserved);
        if (shared.stopping.load()) {
            // Left behind on purpose, not a fault of the file.
            log::info(log_target, "texture_load_file: {}: decode stopped, the program is leaving", shown);
            return std::nullopt;
        }
        log_decode_failure(shown, image.error());
        return std::nullopt;
    }
    // What the decode really holds replaces the reservation (the same for every honest file).
    if (image->pixels.size() != reserved) {
        std::lock_guard lock(shared.results_mutex);
        release_decoded_bytes_locked(shared, reserved);
        shared.in_flight_bytes += image->pixels.size();
    }
    double decode_ms = elapsed_ms(decode_start);
    log::info(log_target, "texture_load_file(native): decoded {} ({}x{}) -> handle {}", shown, image->width,
              image->height, job.handle);
    if (asset_profiling_enabled()) {
        shared.profile.record_texture_decode(
            job.display_path, {bytes.size(), image->pixels.size(), image->width, image->height, read_ms,
                               decode_ms, elapsed_ms(job_start)});
    }
    // The headers and the pixels agree for every honest file; one that lies is counted afresh.
    if (image->width != size->width || image->height != size->height) {
        counted.reset();
        counted = reserve_texture_bytes(image->width, image->height, fmt::format("texture_load_file: {}", shown));
        if (!counted) {
            release_decoded_bytes(shared, image->pixels.size());
            return std::nullopt;
        }
    }
    return TextureResult{job.handle, image->width, image->height, std::move(image->pixels), std::move(*counted)};
}

void finish_job(TextureLoaderPool::Shared& shared, std::optional<TextureResult> result) {
    {
        std::lock_guard lock(shared.results_mutex);
        if (result) shared.results.push_back(std::move(*result));
        shared.pending.fetch_sub(1);
    }
    std::lock_guard lock(shared.idle_mutex);
    shared.idle.notify_all();
}

void texture_loader_main(std::shared_ptr<TextureLoaderPool::Shared> shared) {
    for (;;) {
        TextureJob job;
        {
            std::unique_lock lock(shared->jobs_mutex);
            while (shared->jobs.empty() && !shared->closed) shared->jobs_ready.wait_for(lock, idle_wake_interval);
            if (shared->closed) return;
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
        }
        finish_job(*shared, run_job(*shared, job));
    }
}

}  // namespace

TextureLoaderPool::TextureLoaderPool(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared)), m_workers(std::make_unique<Workers>()) {}

std::unique_ptr<TextureLoaderPool> TextureLoaderPool::start(unsigned workers) {
    std::unique_ptr<TextureLoaderPool> pool(new TextureLoaderPool(std::make_shared<Shared>()));
    for (unsigned i = 0; i < workers; ++i) {
        auto shared = pool->m_shared;
        auto thread = core::spawn_thread(fmt::format("quorvane-texture-loader-{}", i),
                                         [shared] { texture_loader_main(shared); });
        if (!thread.ok()) continue;
        pool->m_workers->threads.push_back(std::move(*thread));
    }
    std::lock_guard lock(pool->m_shared->jobs_mutex);
    pool->m_shared->running_workers = pool->m_workers->threads.size();
    return pool;
}

std::unique_ptr<TextureLoaderPool> TextureLoaderPool::start() {
    return start(texture_loader_count(std::thread::hardware_concurrency()));
}

TextureLoaderPool::~TextureLoaderPool() {
    m_shared->stopping.store(true);
    {
        std::lock_guard lock(m_shared->jobs_mutex);
        m_shared->closed = true;
        // Their results would die with the queue; nobody waits for them any more.
        m_shared->jobs.clear();
    }
    m_shared->jobs_ready.notify_all();
    {
        std::lock_guard lock(m_shared->results_mutex);
        m_shared->budget_freed.notify_all();
    }
    m_workers.reset();
}

Result<void> TextureLoaderPool::submit(TextureJob job) {
    m_shared->pending.fetch_add(1);
    {
        std::lock_guard lock(m_shared->jobs_mutex);
        if (!m_shared->closed && m_shared->running_workers > 0) {
            m_shared->jobs.push_back(std::move(job));
            m_shared->jobs_ready.notify_one();
            return ok();
        }
    }
    finish_job(*m_shared, std::nullopt);
    return Error::msg("no texture loader is running");
}

uint64_t TextureLoaderPool::pending() const { return m_shared->pending.load(); }

size_t TextureLoaderPool::results_waiting() const {
    std::lock_guard lock(m_shared->results_mutex);
    return m_shared->results.size();
}

std::vector<TextureResult> TextureLoaderPool::take_results(const TextureUploadBudget& budget) {
    std::lock_guard lock(m_shared->results_mutex);
    auto& results = m_shared->results;
    size_t count = budgeted_result_count(results, budget);
    std::vector<TextureResult> taken(std::make_move_iterator(results.begin()),
                                     std::make_move_iterator(results.begin() + ptrdiff_t(count)));
    results.erase(results.begin(), results.begin() + ptrdiff_t(count));
    uint64_t freed = 0;
    for (const TextureResult& result : taken) freed += result.pixels.size();
    if (freed > 0) release_decoded_bytes_locked(*m_shared, freed);
    return taken;
}

uint64_t TextureLoaderPool::decoded_bytes_in_flight() const {
    std::lock_guard lock(m_shared->results_mutex);
    return m_shared->in_flight_bytes;
}

bool TextureLoaderPool::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_shared->idle_mutex);
    return m_shared->idle.wait_for(lock, limit, [&] { return m_shared->pending.load() == 0; });
}

size_t TextureLoaderPool::worker_count() const { return m_workers->threads.size(); }

const AssetProfile& TextureLoaderPool::profile() const { return m_shared->profile; }

}  // namespace quorvane::host
