#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "wasm/engine.h"
#include "wasm/linker.h"
#include "wasm/store.h"

namespace quorvane::wasm {
class ThreadIsolate;
}

// One service request run without HTTP: a fresh store and instance of the service's compiled
// module, one call of its `handle_request` export, with the 28 `env` functions of a service.
namespace quorvane::services {

class ServiceLog;
class KvStore;  // the service's key-value store
class DbPool;   // the service's SQLite connections
struct KeptQueryResult;  // sql_query's result held for the guest's retry with a larger buffer

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// A service's `[services.<name>.env]` table: the only variables its guest can read.
using EnvTable = std::map<std::string, std::string>;

// The limit on guest memories: a declared maximum above it is lowered to it when the service
// is compiled, and a larger minimum refuses the module. 4,096 pages are 256 MiB.
constexpr uint64_t max_service_memory_pages = 4096;
constexpr uint64_t default_outbound_body_bytes = 4 * 1024 * 1024;
// The body a request's guest may write into its reply unless the service says otherwise: a
// service lives as long as serve does, and a body held on to in a loop would end it.
constexpr uint64_t default_response_body_bytes = 64 * 1024 * 1024;
constexpr uint64_t fixture_request_fuel = 250'000'000;
// How long blocking host calls of a fixture request may take in all.
constexpr std::chrono::seconds fixture_request_timeout{30};

// The data of one request's store. The caller fills the request fields and the shared
// members; the run hands it back with the response fields as the guest left them.
struct ServiceState {
    std::string request_method;  // "GET"
    std::string request_path;    // path with "?" and query; "/" when the target had none
    HeaderPairs request_headers;  // in transport order
    std::vector<uint8_t> request_body;

    uint16_t response_status = 200;
    HeaderPairs response_headers;
    std::vector<uint8_t> response_body;

    std::shared_ptr<ServiceLog> log;
    std::shared_ptr<const EnvTable> env;
    std::shared_ptr<KvStore> kv;  // null when the service has no store
    std::shared_ptr<DbPool> db;   // null when the service has no database
    std::shared_ptr<KeptQueryResult> kept_query;  // this request's, set by sql_query only
    uint64_t outbound_body_limit = default_outbound_body_bytes;
    uint64_t response_body_limit = default_response_body_bytes;
    bool response_body_refused = false;  // a write past the limit was refused and logged
    bool fixture = false;
    // Blocking host calls (outbound HTTP, SQL) end by then; guest code is bounded by fuel alone.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    // The instance's exported memory, set by run_service_request after instantiation and
    // cleared before the state is handed back; absent during instantiation.
    std::optional<wasm::Memory> memory;
};

// The deadline of a request that starts now and may block for `timeout`, at least a second.
std::chrono::steady_clock::time_point request_deadline(std::chrono::seconds timeout);

// How the module takes its `env.memory`, when it imports one: each store then gets a pooled
// memory of this size instead of the linker.
struct MemoryImport {
    uint64_t initial_pages = 0;
    std::optional<uint64_t> maximum_pages;  // already lowered to max_service_memory_pages
};

// What all workers of one service share; immutable once built, replaced whole on reload.
struct CompiledService {
    std::shared_ptr<wasm::Engine> engine;   // this build's own, with fuel metering
    std::shared_ptr<wasm::Module> module;
    std::shared_ptr<const wasm::Linker> linker;  // the 28 env functions and nothing else
    std::optional<MemoryImport> memory_import;
};

// Compiles a service module ("failed to compile service wasm: …") and builds its linker.
// Unknown imports are not checked here: they fail each request at instantiation.
Result<std::shared_ptr<const CompiledService>> build_service_linker(std::span<const uint8_t> wasm_bytes);

struct ServiceRunOutcome {
    enum class Kind { Completed, OutOfFuel, Failed };
    Kind kind = Kind::Failed;
    int32_t code = 0;      // Completed: the handler's result, 0 without one
    std::string message;   // Failed: "instantiate: …", "trap: …", or a missing export

    static ServiceRunOutcome completed(int32_t code) { return {Kind::Completed, code, {}}; }
    static ServiceRunOutcome out_of_fuel() { return {Kind::OutOfFuel, 0, {}}; }
    static ServiceRunOutcome failed(std::string message) { return {Kind::Failed, 0, std::move(message)}; }
};

struct ServiceRun {
    ServiceRunOutcome outcome;
    ServiceState state;
};

// Runs one request on the calling thread's isolate and blocks until the guest returns, traps
// or runs out of `fuel`. The state always comes back. It logs nothing: the caller reports.
ServiceRun run_service_request(const CompiledService& service, ServiceState state, uint64_t fuel);
ServiceRun run_service_request(wasm::ThreadIsolate& thread, const CompiledService& service, ServiceState state,
                               uint64_t fuel);

// What earlier requests on this thread left that only a full collection frees (memories a guest
// grew, memories a module kept as its own), and that collection, which a worker makes while no
// request waits so that no request pays for it.
bool worker_has_garbage();
void collect_worker_garbage();

// <temp dir>/<tag>-<pid>-<n>, n counting up from 0 across all tags of the process. Only the path.
std::filesystem::path temp_dir_name(std::string_view tag);

}  // namespace quorvane::services
