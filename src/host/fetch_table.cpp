/*
 * Runs guest fetches on detached worker threads, with a cap on how many run at once and a queue
 * for the rest. A start records a pending entry, then fails it at once, launches it or queues it;
 * a worker stores its outcome in that entry and passes its slot to the next queued request.
 * Closing a handle just removes the entry, and workers notice that it is gone when they look it
 * up. One mutex guards the entries, the queue and the slot count, and the stop flag lets shutdown
 * reach transfers that run without the lock.
 */
#include "host/fetch_table.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/ascii.h"
#include "core/log.h"
#include "host/host_state.h"

namespace quorvane::host {

namespace {

constexpr std::string_view log_target = "runtime::http_client";

}  // namespace

struct FetchTable::Impl {
    std::shared_ptr<HttpClient> client;      // null when client_error is set
    std::optional<std::string> client_error;
    SpawnThread spawn;
    std::atomic<bool> stop{false};           // read by every transfer's progress callback

    mutable std::mutex mutex;
    std::condition_variable idle;            // signalled when `running` drops
    std::unordered_map<uint32_t, FetchState> entries;  // guarded by mutex
    std::deque<FetchRequest> waiting;        // guarded by mutex; started in this order
    size_t running = 0;                      // guarded by mutex; workers holding a slot
    uint32_t next_handle = 1;                // guarded by mutex; never reused, 0 never issued
    bool refusal_warned = false;             // guarded by mutex

    // Overwrites an existing entry and never adds one, so a late outcome cannot bring a closed
    // handle back. Takes the mutex itself, so callers must not hold it.
    void complete(uint32_t handle, FetchState outcome) {
        std::lock_guard lock(mutex);
        auto it = entries.find(handle);
        if (it == entries.end()) {
            log::debug(log_target, "http fetch {}: discarded completion after close", handle);
            return;
        }
        it->second = std::move(outcome);
    }

    // The next waiting request whose handle is still open, taking over the finished one's slot;
    // none frees the slot.
    std::optional<FetchRequest> next_or_release() {
        // A returned request keeps the finished one's slot, so `running` stays as it was and the
        // caller must launch the request. The count drops only when nothing is returned, which is
        // what shutdown waits for.
        std::lock_guard lock(mutex);
        while (!waiting.empty() && !stop) {
            FetchRequest next = std::move(waiting.front());
            waiting.pop_front();
            // A request closed before it went out is dropped unsent.
            if (entries.count(next.handle)) return next;
        }
        --running;
        idle.notify_all();
        return std::nullopt;
    }
};

namespace {

// What a worker does with one request: the outcome to store.
FetchState run_guest_fetch(const FetchRequest& request, const HttpClient& client, const std::atomic<bool>& stop,
                           std::chrono::milliseconds timeout) {
    // Methods are matched in upper case, so "get" and "GET" are the same; a name the client does
    // not know fails here before anything is sent.
    std::string method = core::ascii_upper(request.method);
    auto known = http_method_named(method);
    if (!known) return FetchFailed{fmt::format("unsupported method '{}'", method)};
    HttpRequest http{*known, request.url, request.headers, request.body};
    auto response = client.send(http, HttpLimits{max_fetch_body_bytes, timeout}, &stop);
    if (!response.ok()) return FetchFailed{response.error().to_string()};
    return FetchDone{response->status, std::make_shared<const std::vector<uint8_t>>(std::move(response->body))};
}

}  // namespace

FetchTable::FetchTable(std::shared_ptr<HttpClient> client, std::optional<std::string> client_error, SpawnThread spawn)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->client = std::move(client);
    m_impl->client_error = std::move(client_error);
    m_impl->spawn = std::move(spawn);
}

FetchTable::~FetchTable() = default;

std::shared_ptr<FetchTable> FetchTable::create(const HttpClientSetup& setup, SpawnThread spawn) {
    std::shared_ptr<HttpClient> client;
    std::optional<std::string> error;
    // A client that cannot be built does not fail the creation of the table. The error text is
    // kept instead, and start gives it to each new handle, so the null client is never used.
    if (auto built = HttpClient::create(setup); built.ok())
        client = std::move(built).value();
    else
        error = built.error().to_string();
    // The constructor is private, which rules out make_shared. The table must be owned by a
    // shared_ptr before launch can call shared_from_this.
    auto table = std::shared_ptr<FetchTable>(new FetchTable(std::move(client), std::move(error), std::move(spawn)));
    table->m_timeout = setup.timeout;
    return table;
}

uint32_t FetchTable::start(FetchRequest request) {
    Impl& impl = *m_impl;
    std::optional<std::string> fail_now;
    bool run_now = false;
    {
        std::lock_guard lock(impl.mutex);
        // Handles cross the guest boundary as positive i32.
        if (impl.entries.size() >= max_open_fetches ||
            impl.next_handle > uint32_t(std::numeric_limits<int32_t>::max())) {
            if (!impl.refusal_warned)
                log::warn("runtime::wasm_imports", "http fetch refused: {} handles are open", impl.entries.size());
            impl.refusal_warned = true;
            return 0;
        }
        // The pending entry exists before a worker can start, so that complete finds it however
        // fast the fetch ends.
        request.handle = impl.next_handle++;
        impl.entries.emplace(request.handle, FetchPending{});
        if (impl.client_error)
            fail_now = *impl.client_error;
        else if (request.body_over_cap)
            fail_now = fmt::format("send: request body exceeds {} bytes", max_fetch_request_bytes);
        else if (impl.stop)
            fail_now = "send: the run is ending";
        else if (impl.running < max_running_fetches) {
            // The slot is claimed under the same lock as the check. With 15 running, one of two
            // simultaneous starts becomes the 16th and the other is queued.
            ++impl.running;
            run_now = true;
        } else {
            impl.waiting.push_back(std::move(request));
            // The request has been moved into the queue, so its handle is read from there, while
            // the lock still keeps workers from popping it.
            return impl.waiting.back().handle;
        }
    }
    // From here the lock is released: complete locks the same non-recursive mutex, and holding it
    // would deadlock.
    uint32_t handle = request.handle;
    if (fail_now)
        impl.complete(handle, FetchFailed{std::move(*fail_now)});
    else if (run_now)
        launch(std::move(request));
    return handle;
}

void FetchTable::launch(FetchRequest request) {
    Impl& impl = *m_impl;
    std::optional<FetchRequest> next(std::move(request));
    while (next) {
        // The closure goes into a std::function, which must be copyable; sharing the request lets
        // copies of it avoid duplicating the body.
        auto job = std::make_shared<FetchRequest>(std::move(*next));
        uint32_t handle = job->handle;
        // The detached thread holds a reference to the table, so the table outlives the worker
        // even when its owner has let go.
        auto self = shared_from_this();
        auto thread = impl.spawn(fmt::format("quorfetch:{}", handle), [self, job] {
            Impl& impl = *self->m_impl;
            impl.complete(job->handle, run_guest_fetch(*job, *impl.client, impl.stop, self->m_timeout));
            // The next request gets a new thread of its own, and this one ends after starting it.
            if (auto after = impl.next_or_release()) self->launch(std::move(*after));
        });
        if (thread.ok()) {
            // Workers are not joined: a guest may close its handle and forget the request.
            // Dropping the host state aborts and waits for them instead (shutdown).
            thread->detach();
            return;
        }
        // Without a thread nobody else would finish this request or give its slot on, so both
        // happen here. The loop then tries the next queued request, without recursing through a
        // long queue of failed spawns.
        impl.complete(handle, FetchFailed{fmt::format("spawn: {}", thread.error().to_string())});
        next = impl.next_or_release();
        if (next) continue;
    }
}

std::optional<FetchState> FetchTable::state(uint32_t handle) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->entries.find(handle);
    if (it == m_impl->entries.end()) return std::nullopt;
    return it->second;
}

void FetchTable::close(uint32_t handle) {
    std::lock_guard lock(m_impl->mutex);
    // A transfer already running is not interrupted, and a queued request stays in the queue until
    // a worker pops and skips it. Freeing a handle also rearms the refusal warning.
    if (m_impl->entries.erase(handle)) m_impl->refusal_warned = false;
}

bool FetchTable::shutdown(std::chrono::milliseconds limit) {
    Impl& impl = *m_impl;
    std::unique_lock lock(impl.mutex);
    // Set under the mutex, so a start either took its slot before this and is waited for, or sees
    // the flag and fails its handle.
    impl.stop = true;
    impl.waiting.clear();
    // Waiting releases the mutex, which workers need to store their outcomes and free their slots.
    // On false some still run, kept valid by their own reference to the table.
    return impl.idle.wait_for(lock, limit, [&] { return impl.running == 0; });
}

}  // namespace quorvane::host
