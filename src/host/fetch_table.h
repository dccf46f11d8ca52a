#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/thread.h"
#include "host/http_client.h"

namespace quorvane::host {

struct HttpClientSetup;

struct FetchPending {};
struct FetchDone {
    uint16_t status = 0;
    std::shared_ptr<const std::vector<uint8_t>> body;  // shared, so a poll copies no bytes
};
struct FetchFailed {
    std::string message;
};
using FetchState = std::variant<FetchPending, FetchDone, FetchFailed>;

// One guest request as the host read it from guest memory.
struct FetchRequest {
    std::string method;  // as the guest wrote it; matched upper-cased on the worker
    std::string url;
    std::vector<uint8_t> body;
    HttpHeaders headers;
    bool body_over_cap = false;  // the guest's body was longer than max_fetch_request_bytes; not copied
    uint32_t handle = 0;         // set by FetchTable::start
};

// Response body of one fetch; more fails it.
constexpr uint64_t max_fetch_body_bytes = 16ull * 1024 * 1024;
// Request body of one fetch; more fails it unsent.
constexpr uint64_t max_fetch_request_bytes = 16ull * 1024 * 1024;
// Requests of one run (the shell and every mod together) on the network at once; later starts
// wait, Pending, in the order they came.
constexpr size_t max_running_fetches = 16;
// Handles open at once (any state, until closed); a start beyond them is refused.
constexpr size_t max_open_fetches = 1024;
// How long dropping the host state waits for aborted transfers to end.
constexpr std::chrono::milliseconds fetch_shutdown_wait{2000};

// How the table starts a worker; tests pass one that fails.
using SpawnThread = std::function<Result<core::Thread>(std::string name, std::function<void()> body)>;

// The guest fetches of one host state: handle → state, and the workers that send them, one
// thread "quorfetch:<handle>" per running request. Shared by reference count with the workers,
// which may outlive a guest's interest in their handle. Any thread.
class FetchTable : public std::enable_shared_from_this<FetchTable> {
public:
    // Builds the shared client from `setup`; when it cannot be built, or `setup` holds an error,
    // every fetch fails at once with that text.
    static std::shared_ptr<FetchTable> create(const HttpClientSetup& setup, SpawnThread spawn = core::spawn_thread);
    ~FetchTable();
    FetchTable(const FetchTable&) = delete;
    FetchTable& operator=(const FetchTable&) = delete;

    // The new handle (1, 2, 3, … never reused), Pending; 0 when max_open_fetches are open, with
    // one warning until a handle closes.
    uint32_t start(FetchRequest request);
    // A copy of the handle's state; none when it was never issued or is closed.
    std::optional<FetchState> state(uint32_t handle) const;
    // Forgets the handle; a request still running ends, and its outcome is dropped.
    void close(uint32_t handle);
    // Aborts running transfers, drops waiting ones and waits at most `limit` for the workers;
    // no request starts afterwards. True when every worker ended in time.
    bool shutdown(std::chrono::milliseconds limit);

private:
    FetchTable(std::shared_ptr<HttpClient> client, std::optional<std::string> client_error, SpawnThread spawn);
    // Starts `request` on a worker that holds one of the running slots; a worker that cannot
    // start fails its request and hands the slot to the next waiting one.
    void launch(FetchRequest request);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::chrono::milliseconds m_timeout{30'000};  // of every request, from the client settings
};

}  // namespace quorvane::host
