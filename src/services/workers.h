#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/thread.h"
#include "services/job_queue.h"
#include "services/service_runtime.h"

// A service's worker threads: each takes jobs from the service's queue, runs the request on the
// current code in a fresh store and hands the reply back to the waiting connection.
namespace quorvane::services {

class ServiceLog;
class Transport;

// The service's current code: workers copy the reference once per request; hot reload swaps it.
class CodeLock {
public:
    explicit CodeLock(std::shared_ptr<const CompiledService> code) : m_code(std::move(code)) {}
    std::shared_ptr<const CompiledService> current() const;
    void replace(std::shared_ptr<const CompiledService> code);

private:
    mutable std::shared_mutex m_mutex;
    std::shared_ptr<const CompiledService> m_code;  // guarded by m_mutex
};

// The running transport and the workers' side of its job queue, shared by the service record,
// every worker and the supervisor. Its last holder shuts the transport down.
struct TransportHandle {
    ~TransportHandle();
    JobReceiver jobs;
    std::unique_ptr<Transport> transport;  // released before the queue's receiving side
};

// What every worker of a service and its supervisor hold.
struct WorkerContext {
    std::string name;
    std::shared_ptr<TransportHandle> transport;
    std::shared_ptr<CodeLock> code;
    std::shared_ptr<ServiceLog> log;
    std::shared_ptr<const EnvTable> env;
    std::shared_ptr<std::atomic<uint64_t>> in_flight;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<KvStore> kv;  // null when the store could not be opened
    std::shared_ptr<DbPool> db;   // null when the database could not be opened
    uint64_t request_fuel = 0;
    uint64_t max_outbound_body_bytes = 0;
    uint64_t max_response_body_bytes = 0;
    std::chrono::seconds request_timeout{1};  // bounds the request's blocking host calls
};

// How long an idle worker waits for a job before it looks at `stop` again.
constexpr std::chrono::milliseconds worker_poll_interval{250};

// Starts "quorsvc:<name>:w<index>" running `worker_loop` on its own copy of the context.
Result<core::Thread> spawn_worker(const WorkerContext&, uint32_t index);
void worker_loop(const WorkerContext&);

// The reply a worker builds for one job, before it is checked and sent.
struct WorkerResponse {
    uint16_t status = 200;
    HeaderPairs headers;
    std::string body;

    // Adds a header under the reply rules (names compared without regard to ASCII case):
    // Connection, Trailer, Transfer-Encoding and Upgrade are dropped, Content-Length too (the
    // body's own length is sent), a Content-Type replaces the one already there, the rest append.
    void add_header(std::string name, std::string value);
};

// A "text/plain; charset=UTF-8" reply.
WorkerResponse text_reply(uint16_t status, std::string_view body);

// The reply for a run's outcome, with its log line written into `log` (trap, fuel, nonzero).
WorkerResponse outcome_response(const ServiceRun& run, ServiceLog& log);

// Checks the reply (status 100 to 999, header names as HTTP tokens, values of tab and visible
// ASCII only), lower-cases the names and sends it on the job's channel. A client that has gone is
// no error. On an error nothing is sent: the caller says why, then releases the job, which
// closes its channel.
Result<void> respond(ServiceJob& job, WorkerResponse response);

}  // namespace quorvane::services
