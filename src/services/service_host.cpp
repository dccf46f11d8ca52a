/*
 * Keeps a set of named wasm services and runs each behind its own loopback listener.
 * register_service compiles the code and opens the stores; start builds the listener, transport,
 * workers and a supervisor thread, in that order; stop raises a shared flag, shuts the transport
 * down and waits for the supervisor to finish. The presence of Service::supervisor decides whether
 * a service may be started or has anything to stop. State the threads need is held through shared
 * pointers, so it outlives the Service when a supervisor is detached.
 */
#include "services/service_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

#include "core/thread.h"
#include "services/db_pool.h"
#include "services/kv_store.h"
#include "services/service_log.h"
#include "services/service_runtime.h"
#include "services/supervisor.h"
#include "services/transport.h"
#include "services/workers.h"

namespace quorvane::services {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// How often stop looks at the supervisor, and so about how much later than the real end of a drain
// it may return.
constexpr auto drain_poll_interval = std::chrono::milliseconds(50);

// gmtime_r fills the caller's own tm, so threads do not share a buffer. The tm counts years from
// 1900 and months from 0, hence the two additions.
std::string utc_now_text() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

// One registered service, running or not. A start copies these shared pointers into its
// WorkerContext, so the same log, stores and counters serve one run after another.
struct ServiceHost::Service {
    ~Service() {
        // Forgotten while it still runs: the supervisor goes on by itself with what it holds.
        if (supervisor) supervisor->detach();
    }

    void line(ServiceLogLevel level, std::string_view message) const { service_log(level, *log, message); }

    std::string name;
    ServiceOptions options;
    // Shared with the workers' context, which is how hot_reload reaches a service that is already
    // running.
    std::shared_ptr<CodeLock> code;
    std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
    std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
    std::shared_ptr<const EnvTable> env;
    std::shared_ptr<std::atomic<uint64_t>> in_flight = std::make_shared<std::atomic<uint64_t>>(0);
    // Stays true after a stop or a failed start; start has to clear it before it spawns workers.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Null when the store could not be opened at registration; the service is registered all the
    // same. The same goes for db.
    std::shared_ptr<KvStore> kv;
    std::shared_ptr<DbPool> db;
    // Present from a successful start until a stop joins it: running or still draining.
    std::optional<core::Thread> supervisor;
    // Set at the end of a successful start and emptied by the first stop, so shutdown is called
    // once per run.
    std::shared_ptr<TransportHandle> transport;
};

ServiceHost::ServiceHost(fs::path services_dir) : m_services_dir(std::move(services_dir)) {}

// Stops each service in turn, so the waits add up. For a name that exists, stop fails only when
// its drain runs out of time; the join that follows has no deadline, so destruction lasts until
// those workers are done.
ServiceHost::~ServiceHost() {
    for (const std::string& name : names()) {
        auto stopped = stop(name);
        if (stopped.ok()) continue;
        Service* s = find(name);
        s->line(ServiceLogLevel::Info, fmt::format("[drop] waiting for retained workers: {}", stopped.error().message()));
        if (s->supervisor) {
            s->supervisor->join();
            s->supervisor.reset();
        }
    }
    m_services.clear();
}

// The pointer stays good when further services are registered, since the vector holds unique_ptrs,
// and ends when unregister erases the entry.
ServiceHost::Service* ServiceHost::find(std::string_view name) const {
    for (const auto& s : m_services)
        if (s->name == name) return s.get();
    return nullptr;
}

std::vector<std::string> ServiceHost::names() const {
    std::vector<std::string> out;
    out.reserve(m_services.size());
    for (const auto& s : m_services) out.push_back(s->name);
    return out;
}

size_t ServiceHost::size() const { return m_services.size(); }

Result<void> ServiceHost::register_service(std::string_view name, std::span<const uint8_t> wasm, ServiceOptions options) {
    // Comes first because the name becomes a folder name below.
    TRY(check_service_name(name));
    if (find(name)) return Error::msg("service '{}' already registered", name);
    // Compiled before any store is opened, so code that does not compile leaves no data folder
    // behind and no entry in the list.
    auto compiled = TRY_CTX(build_service_linker(wasm), "compiling service '{}'", name);

    auto s = std::make_unique<Service>();
    s->name = std::string(name);
    s->code = std::make_shared<CodeLock>(std::move(compiled));
    const fs::path folder = m_services_dir / s->name;
    auto kv = open_kv_store(folder / "data", StorageLifetime::Kept);
    if (kv.ok())
        s->kv = std::move(kv).value();
    else
        s->line(ServiceLogLevel::Info, fmt::format("[register] KV unavailable for '{}': {} — kv_* will be no-ops", name,
                                                   kv.error().message()));
    auto db = open_db_pool(folder, name, StorageLifetime::Kept, std::nullopt);
    if (db.ok())
        s->db = std::move(db).value();
    else
        s->line(ServiceLogLevel::Info,
                fmt::format("[register] DB unavailable for '{}': {} — sql_* will fail", name, db.error().message()));
    // Must come before the options are moved away on the next line.
    s->env = std::make_shared<const EnvTable>(options.env.begin(), options.env.end());
    s->options = std::move(options);
    m_services.push_back(std::move(s));
    return ok();
}

Result<uint16_t> ServiceHost::start(std::string_view name) {
    Service* s = find(name);
    if (!s) return Error::msg("no service named '{}'", name);
    // The supervisor stays set after a drain timeout even once its thread has finished, so a stop
    // has to join it before the service can start again.
    if (s->supervisor) return Error::msg("service '{}' is running or still draining; stop it before starting", name);
    const ServiceOptions& options = s->options;

    auto listener = bind_loopback_listener(options.port);
    if (!listener.ok())
        return std::move(listener).error().context(fmt::format("binding 127.0.0.1:{} for service '{}'", options.port, name));
    // Taken from the listener rather than the options, so it is the port really bound, and read
    // before the listener is moved into the transport.
    const uint16_t port = listener->port;
    const std::chrono::seconds timeout = request_timeout(options);
    const uint32_t workers = worker_count(options);
    const size_t capacity = job_queue_capacity(workers);

    // The two ends of one queue: the transport gets the sender, and the receiver goes into the
    // handle the workers share.
    auto [sender, receiver] = JobQueue::make(capacity);
    std::shared_ptr<ServiceLog> log = s->log;
    // Captures the log by shared pointer, not the Service, since the transport and supervisor may
    // use it after the Service is gone.
    ServiceLine info = [log](std::string line) { service_log(ServiceLogLevel::Info, *log, line); };
    auto transport = TRY(Transport::start(std::move(listener).value(), std::move(sender),
                                          TransportSettings{timeout, options.max_request_body_bytes, capacity, workers}, info));
    auto handle = std::make_shared<TransportHandle>(std::move(receiver), std::move(transport));

    s->stop->store(false);
    s->line(ServiceLogLevel::Info, fmt::format("listening on 127.0.0.1:{} ({} workers)", port, workers));
    s->status->set(ServiceRunning{port, Clock::now()});

    WorkerContext ctx;
    ctx.name = s->name;
    ctx.transport = handle;
    ctx.code = s->code;
    ctx.log = s->log;
    ctx.env = s->env;
    ctx.in_flight = s->in_flight;
    ctx.stop = s->stop;
    ctx.kv = s->kv;
    ctx.db = s->db;
    ctx.request_fuel = options.request_fuel;
    ctx.max_outbound_body_bytes = options.max_outbound_body_bytes;
    ctx.max_response_body_bytes = options.max_response_body_bytes;
    ctx.request_timeout = timeout;

    Supervision supervision;
    for (uint32_t i = 0; i < workers; ++i) {
        auto worker = spawn_worker(ctx, i);
        if (!worker.ok()) {
            s->line(ServiceLogLevel::Info, fmt::format("partial start: spawn worker {} failed: {}", i, worker.error().message()));
            // Raised before the joins, since the workers already started run until they see it.
            // The supervisor is still unset here, so start can be tried again.
            s->stop->store(true);
            for (auto& started : supervision.workers) started.join();
            s->status->set(ServiceStopped{});
            return std::move(worker).error().context("spawning service worker thread");
        }
        supervision.workers.push_back(std::move(worker).value());
    }
    // Holds its own copy of the context, so the supervisor can replace a worker even after it has
    // been detached.
    supervision.spawn = [ctx](uint32_t index) { return spawn_worker(ctx, index); };
    supervision.stop = s->stop;
    supervision.policy = options.restart;
    supervision.status = s->status;
    supervision.log = info;
    auto shared = std::make_shared<Supervision>(std::move(supervision));
    auto supervisor = core::spawn_thread(fmt::format("quorsvc:{}:sup", name), [shared] { supervise_workers(std::move(*shared)); });
    if (!supervisor.ok()) {
        // The workers see stop within their poll interval; dropping `shared` joins them.
        s->stop->store(true);
        s->status->set(ServiceStopped{});
        return std::move(supervisor).error().context("spawning restart supervisor");
    }
    // Set only when nothing can fail any more; a start that failed earlier leaves the service
    // startable.
    s->supervisor = std::move(supervisor).value();
    s->transport = std::move(handle);
    return port;
}

// Can be called again after a timeout: the second call finds no transport to shut down, waits up
// to another full timeout and joins once the supervisor has finished. Stopping a service that was
// not started succeeds and does nothing.
Result<void> ServiceHost::stop(std::string_view name) {
    Service* s = find(name);
    if (!s) return Error::msg("no service named '{}'", name);
    if (!s->supervisor) return ok();
    const std::chrono::seconds timeout = request_timeout(s->options);
    s->line(ServiceLogLevel::Info,
            fmt::format("stop requested; draining (timeout {}s, in-flight {})", timeout.count(), s->in_flight->load()));
    s->stop->store(true);
    // Shut down explicitly because the workers' context holds the same handle, so dropping this
    // pointer alone would not end the transport.
    if (auto transport = std::move(s->transport)) transport->transport->shutdown();
    // The drain may last as long as the request timeout that start gave the transport and the
    // workers.
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!s->supervisor->finished() && Clock::now() < deadline) std::this_thread::sleep_for(drain_poll_interval);
    if (!s->supervisor->finished()) {
        s->line(ServiceLogLevel::Info,
                fmt::format("drain timeout: {} request(s) still in-flight; supervisor retained", s->in_flight->load()));
        s->status->set(ServiceCrashed{"stop deadline reached; workers still draining"});
        return Error::msg("service '{}' still draining after {}s; call stop again to join", name, timeout.count());
    }
    // The supervisor has finished, so this join does not hold up the caller.
    s->supervisor->join();
    s->supervisor.reset();
    // A crash message survives the stop that follows it.
    if (!std::holds_alternative<ServiceCrashed>(s->status->get())) s->status->set(ServiceStopped{});
    return ok();
}

Result<void> ServiceHost::hot_reload(std::string_view name, std::span<const uint8_t> wasm) {
    Service* s = find(name);
    if (!s) return Error::msg("no service named '{}'", name);
    // Compiled before the swap, so a module that fails to compile leaves the present code in
    // place.
    auto compiled = TRY_CTX(build_service_linker(wasm), "compiling new wasm for '{}'", name);
    s->code->replace(std::move(compiled));
    s->line(ServiceLogLevel::Info, fmt::format("hot-reloaded at {}", utc_now_text()));
    return ok();
}

// An empty result means no such name; a registered service that is stopped still has a status.
std::optional<ServiceStatus> ServiceHost::status(std::string_view name) const {
    Service* s = find(name);
    if (!s) return std::nullopt;
    return s->status->get();
}

std::optional<uint64_t> ServiceHost::requests_in_flight(std::string_view name) const {
    Service* s = find(name);
    if (!s) return std::nullopt;
    return s->in_flight->load();
}

std::vector<std::string> ServiceHost::logs(std::string_view name, size_t n) const {
    Service* s = find(name);
    if (!s) return {};
    return s->log->last(n);
}

// Erasing runs ~Service, which detaches a live supervisor instead of stopping it, and the name can
// then no longer be passed to stop. Call stop first where the workers should drain.
bool ServiceHost::unregister(std::string_view name) {
    auto it = std::find_if(m_services.begin(), m_services.end(), [&](const auto& s) { return s->name == name; });
    if (it == m_services.end()) return false;
    m_services.erase(it);
    return true;
}

}  // namespace quorvane::services
