/*
 * Runs create_headless_gpu on a worker thread, so that the caller can go on and later collect the
 * result within a time limit. The worker stores the state or error and its held log records in a
 * shared block, and take waits for them, joins the worker and writes the records out. Both sides
 * co-own the block, so a worker that outlasts the wait still has somewhere to write. A start can
 * be taken once.
 */
#include "gpu/headless_start.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";

}  // namespace

struct HeadlessGpuStart::Shared {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;                      // guarded by mutex
    std::unique_ptr<GpuState> state;        // guarded by mutex
    std::optional<Error> error;             // guarded by mutex
    std::vector<log::HeldRecord> records;   // guarded by mutex
};

HeadlessGpuStart::HeadlessGpuStart(const HeadlessSettings& settings, std::shared_ptr<Shared> shared)
    : m_settings(settings), m_shared(std::move(shared)) {}

// Returns null when no thread could be started; the caller then has to create the state itself.
std::unique_ptr<HeadlessGpuStart> HeadlessGpuStart::begin(const HeadlessSettings& settings) {
    auto shared = std::make_shared<Shared>();
    std::unique_ptr<HeadlessGpuStart> start(new HeadlessGpuStart(settings, shared));
    auto worker = core::spawn_thread("gpu-start", [shared, settings] {
        std::vector<log::HeldRecord> records;
        std::unique_ptr<GpuState> state;
        std::optional<Error> error;
        {
            log::HoldRecords hold;
            auto made = create_headless_gpu(state, settings);
            if (!made.ok()) error = std::move(made).error();
            records = hold.take();
        }
        // The lock is taken only once creation is over. Held during it, it would keep take from
        // returning at its limit, since a timed wait must get the mutex back first.
        std::lock_guard lock(shared->mutex);
        shared->state = std::move(state);
        shared->error = std::move(error);
        shared->records = std::move(records);
        shared->done = true;
        shared->finished.notify_all();
    });
    if (!worker.ok()) {
        log::debug(log_target, "the GPU start-up runs in line: {}", worker.error());
        return nullptr;
    }
    start->m_worker = std::move(worker).value();
    return start;
}

HeadlessGpuStart::~HeadlessGpuStart() {
    // A worker given up on still holds its own reference to what it writes; it may end later.
    if (m_abandoned) m_worker.detach();
}

Result<std::unique_ptr<GpuState>> HeadlessGpuStart::take(std::chrono::milliseconds limit) {
    if (m_taken) return Error::msg("the GPU start-up was already taken");
    // Set before the wait, so a take that times out also uses up the start.
    m_taken = true;
    std::vector<log::HeldRecord> records;
    std::unique_ptr<GpuState> state;
    std::optional<Error> error;
    {
        std::unique_lock lock(m_shared->mutex);
        if (!m_shared->finished.wait_for(lock, limit, [&] { return m_shared->done; })) {
            m_abandoned = true;
            return Error::msg("the GPU start-up did not finish within {} ms", limit.count());
        }
        records = std::move(m_shared->records);
        state = std::move(m_shared->state);
        error = std::move(m_shared->error);
    }
    m_worker.join();  // it has stored its last word and is ending
    // Written before the error is looked at, so a failed start still leaves its log.
    log::write_held(records);
    if (error) return std::move(*error);
    if (!state) return Error::msg("the GPU start-up gave no state");
    return state;
}

}  // namespace quorvane::gpu
