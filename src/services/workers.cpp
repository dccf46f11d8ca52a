/*
 * Runs HTTP jobs through a service's compiled code and turns each result into a reply. A worker
 * thread loops over the queue shared in the transport handle, copies the current code reference
 * for a job, runs it with a new state, then builds, checks and sends the response. A hot reload
 * can swap the code meanwhile, because a run holds its own reference. The stop flag and the end of
 * the queue's senders are the two ways out of the loop, and the in-flight count covers a job from
 * just before its run until its reply or failure.
 */
#include "services/workers.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/ascii.h"
#include "host/header_check.h"
#include "services/rows_json.h"
#include "services/service_log.h"
#include "services/transport.h"

namespace quorvane::services {
namespace {

// How many of the newest log lines a trap reply looks through for its context.
constexpr size_t trap_context_lines = 8;

constexpr std::string_view timeout_body = R"({"error":"timeout","reason":"out of fuel"})";

// The cast matters where char is signed: byte 0xC3 would be negative there and pass the
// comparison.
bool ascii_only(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A JSON string in the services' one encoder, so the trap body parses as the application/json it
// claims to be; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

// substr clamps to the text's length, so text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The line that best explains a trap: among the newest lines the guest's own log lines and
// aborts come first, else the newest line of all.
std::optional<std::string> trap_context(const ServiceLog& log) {
    std::vector<std::string> newest = log.newest(trap_context_lines);
    for (const auto& line : newest) {
        // The first match in the log's order wins, whatever its level: an "[INFO]" line ahead of
        // an "[ERROR]" line is the one returned. The abort text may stand anywhere in a line, a
        // level tag only at its start.
        if (line.find("AS abort") != std::string::npos || starts_with(line, "[ERROR]") || starts_with(line, "[WARN]") ||
            starts_with(line, "[INFO]"))
            return line;
    }
    if (newest.empty()) return std::nullopt;
    return newest.front();
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void run_job(const WorkerContext& ctx, const CompiledService& code, ServiceJob job) {
    ServiceState state;
    state.request_method = std::move(job.method);
    state.request_path = std::move(job.path);
    state.request_headers = std::move(job.headers);
    state.request_body.assign(job.body.begin(), job.body.end());
    state.log = ctx.log;
    state.env = ctx.env;
    state.kv = ctx.kv;
    state.db = ctx.db;
    state.outbound_body_limit = ctx.max_outbound_body_bytes;
    state.response_body_limit = ctx.max_response_body_bytes;
    state.deadline = request_deadline(ctx.request_timeout);
    // The state is moved in and comes back inside the run, where outcome_response reads the
    // guest's status, headers and body.
    ServiceRun run = run_service_request(code, std::move(state), ctx.request_fuel);
    WorkerResponse response = outcome_response(run, *ctx.log);
    // The line comes before the job is released, so it is in the log by the time the client
    // has the transport's answer for a reply that never came.
    if (auto sent = respond(job, std::move(response)); !sent.ok())
        service_log(ServiceLogLevel::Info, *ctx.log, fmt::format("respond err: {}", sent.error().message()));
}

}  // namespace

std::shared_ptr<const CompiledService> CodeLock::current() const {
    // The reference is copied while the lock is held, so a concurrent replace cannot swap the
    // pointer halfway through the copy.
    std::shared_lock lock(m_mutex);
    return m_code;
}

void CodeLock::replace(std::shared_ptr<const CompiledService> code) {
    std::shared_ptr<const CompiledService> old;
    {
        std::unique_lock lock(m_mutex);
        old = std::exchange(m_code, std::move(code));
    }
    // The old code is released outside the lock; a request still running on it keeps it alive.
}

TransportHandle::~TransportHandle() {
    // This body runs before the members are destroyed, so the transport has shut down while the
    // queue's receiving side still exists. The pointer may be null, in which case there is nothing
    // to stop.
    if (transport) transport->shutdown();
}

void WorkerResponse::add_header(std::string name, std::string value) {
    for (std::string_view dropped : {"connection", "trailer", "transfer-encoding", "upgrade", "content-length"})
        if (core::equal_ignoring_ascii_case(name, dropped)) return;
    // Only the value is replaced; the name keeps its first spelling and place. Adding
    // "content-type: application/json" to a text_reply therefore leaves one Content-Type header,
    // and of several set by a guest the last one wins.
    if (core::equal_ignoring_ascii_case(name, "content-type")) {
        for (auto& [n, v] : headers) {
            if (core::equal_ignoring_ascii_case(n, "content-type")) {
                v = std::move(value);
                return;
            }
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

WorkerResponse text_reply(uint16_t status, std::string_view body) {
    WorkerResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=UTF-8");
    response.body = std::string(body);
    return response;
}

WorkerResponse outcome_response(const ServiceRun& run, ServiceLog& log) {
    const ServiceRunOutcome& outcome = run.outcome;
    switch (outcome.kind) {
    case ServiceRunOutcome::Kind::Completed: {
        // A nonzero code discards whatever status, headers and body the guest had set.
        if (outcome.code != 0) {
            service_log(ServiceLogLevel::Warn, log, fmt::format("guest returned nonzero ({}): forcing 500", outcome.code));
            return text_reply(500, "internal error");
        }
        WorkerResponse response;
        response.status = run.state.response_status;
        // Non-ASCII headers are left out one by one, because respond refuses the whole reply over
        // a single such value.
        for (const auto& [name, value] : run.state.response_headers)
            if (ascii_only(name) && ascii_only(value)) response.add_header(name, value);
        response.body = as_text(run.state.response_body);
        return response;
    }
    case ServiceRunOutcome::Kind::OutOfFuel: {
        service_log(ServiceLogLevel::Warn, log, "fuel exhausted: returning 504");
        WorkerResponse response;
        response.status = 504;
        response.headers.emplace_back("Content-Type", "application/json");
        response.body = std::string(timeout_body);
        return response;
    }
    case ServiceRunOutcome::Kind::Failed: break;
    }
    // Looked up before the trap line is logged, so that line cannot be picked as its own context.
    std::optional<std::string> context = trap_context(log);
    service_log(ServiceLogLevel::Error, log, fmt::format("trap: {}", outcome.message));
    WorkerResponse response = text_reply(500, "");
    response.add_header("Content-Type", "application/json");
    // json_string supplies the quotes around each value, so the format has none; doubled braces
    // print as single ones. An empty context line is treated like none, and the field is omitted.
    if (context && !context->empty())
        response.body = fmt::format(R"({{"error":"trap","reason":{},"context":{}}})", json_string(outcome.message),
                                    json_string(*context));
    else
        response.body = fmt::format(R"({{"error":"trap","reason":{}}})", json_string(outcome.message));
    return response;
}

Result<void> respond(ServiceJob& job, WorkerResponse response) {
    // 99 and 1000 are both refused, 100 and 999 pass.
    if (response.status < 100 || response.status > 999) return Error::msg("invalid status code {}", response.status);
    HttpReply reply;
    reply.status = response.status;
    reply.headers.reserve(response.headers.size());
    for (auto& [name, value] : response.headers) {
        if (!host::is_valid_header_name(name)) return Error::msg("invalid HTTP header name");
        // The stricter of the two value rules: what the transport sends is plain ASCII.
        if (!host::is_valid_header_value(value, host::HeaderValueBytes::Ascii))
            return Error::msg("failed to parse header value");
        reply.headers.emplace_back(core::ascii_lower(name), std::move(value));
    }
    reply.body = std::move(response.body);
    // Reached only after every header has passed, so a failed check never leaves a partly sent
    // reply.
    job.reply.send(std::move(reply));
    return ok();
}

void worker_loop(const WorkerContext& ctx) {
    while (!ctx.stop->load()) {
        // Collection waits for an empty queue, so it does not delay jobs that are already waiting.
        if (worker_has_garbage() && ctx.transport->jobs.queued() == 0) collect_worker_garbage();
        Received got = ctx.transport->jobs.receive_for(worker_poll_interval);
        if (std::holds_alternative<JobSendersGone>(got)) {
            service_log(ServiceLogLevel::Debug, *ctx.log, "recv err: transport stopped");
            return;
        }
        auto* job = std::get_if<ServiceJob>(&got);
        // The wait ended without a job, so the loop goes round to read the stop flag again.
        if (!job) continue;
        // Released unanswered: the connection answers 500 for a job no worker will run.
        if (ctx.stop->load()) return;
        // Nobody is waiting for the answer any more, so the guest is not run and the job is not
        // counted as in flight.
        if (job->reply.receiver_gone()) continue;
        // Held until the job is done: a replace during the run affects the next job, not this one.
        std::shared_ptr<const CompiledService> code = ctx.code->current();
        // Paired with the fetch_sub after the handlers. Both handlers swallow what run_job throws,
        // so the count comes back down and the thread goes on to the next job.
        ctx.in_flight->fetch_add(1);
        try {
            run_job(ctx, *code, std::move(*job));
        } catch (const std::exception& e) {
            service_log(ServiceLogLevel::Error, *ctx.log, fmt::format("[{}] panic in request handler: {}", ctx.name, e.what()));
        } catch (...) {
            service_log(ServiceLogLevel::Error, *ctx.log,
                        fmt::format("[{}] panic in request handler: <non-string panic payload>", ctx.name));
        }
        ctx.in_flight->fetch_sub(1);
    }
}

Result<core::Thread> spawn_worker(const WorkerContext& ctx, uint32_t index) {
    // Captured by value, so the thread shares ownership of the transport, code and log until its
    // loop returns, even if the caller's context is gone. Index 0 of a service "shop" gives
    // "quorsvc:shop:w0".
    return core::spawn_thread(fmt::format("quorsvc:{}:w{}", ctx.name, index), [ctx] { worker_loop(ctx); });
}

}  // namespace quorvane::services
