#pragma once
// A windowless GPU state made on a worker thread while start-up goes on with V8 and the guests.
#include <chrono>
#include <memory>

#include "core/result.h"
#include "core/thread.h"
#include "gpu/headless.h"

namespace quorvane::gpu {

// The longest `take` waits: past the adapter and device requests' own limits together.
constexpr std::chrono::milliseconds headless_start_timeout{30'000};

// Makes a windowless GPU state on the thread "gpu-start", as create_headless_gpu would. The log
// records of the making are held and written by `take` on the taker's thread, so the log reads
// as if the state had been made there and then; a start never taken writes nothing.
// Frame thread only; the worker touches nothing but its own state until it hands it over.
class HeadlessGpuStart {
public:
    // Null when the worker could not start; the caller then makes the state itself.
    static std::unique_ptr<HeadlessGpuStart> begin(const HeadlessSettings&);
    // Joins the worker, unless `take` gave up waiting for it.
    ~HeadlessGpuStart();
    HeadlessGpuStart(const HeadlessGpuStart&) = delete;
    HeadlessGpuStart& operator=(const HeadlessGpuStart&) = delete;

    // Waits for the worker at most `limit`, writes its held records, and gives its state or the
    // error create_headless_gpu returned. A second call is an error.
    Result<std::unique_ptr<GpuState>> take(std::chrono::milliseconds limit = headless_start_timeout);
    const HeadlessSettings& settings() const { return m_settings; }

private:
    struct Shared;
    HeadlessGpuStart(const HeadlessSettings&, std::shared_ptr<Shared>);

    HeadlessSettings m_settings;
    std::shared_ptr<Shared> m_shared;  // the worker holds its own reference
    bool m_taken = false;
    bool m_abandoned = false;
    core::Thread m_worker;  // last: joined before the rest goes
};

}  // namespace quorvane::gpu
