#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "services/service_options.h"

// The owner of a set of named local HTTP services: registers each with its module and options,
// starts it (listening socket, transport, workers, supervisor), swaps its code while it runs,
// stops it with a bounded drain, and reports its status and recent log lines. One owning thread
// calls every operation; the host takes no lock of its own.
namespace quorvane::services {

class ServiceHost {
public:
    // Each service's files live in `<services_dir>/<name>/` (its stores in `data/`).
    explicit ServiceHost(std::filesystem::path services_dir);
    // Stops every service; one still draining is waited for without a limit.
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Compiles the module and opens the service's stores (a store that cannot be opened is
    // logged into the service's log and left out). Starts nothing.
    Result<void> register_service(std::string_view name, std::span<const uint8_t> wasm, ServiceOptions options);
    // Binds 127.0.0.1 at the configured port and starts everything; the port actually bound.
    Result<uint16_t> start(std::string_view name);
    // New code for every request that starts from now on; the running ones finish on the old.
    Result<void> hot_reload(std::string_view name, std::span<const uint8_t> wasm);
    // Shuts the transport down and waits up to the request time-out for the workers.
    Result<void> stop(std::string_view name);
    std::optional<ServiceStatus> status(std::string_view name) const;
    // Requests the service's workers are running now; nothing for an unknown service.
    std::optional<uint64_t> requests_in_flight(std::string_view name) const;
    // The last `n` lines of the service's log, oldest first.
    std::vector<std::string> logs(std::string_view name, size_t n) const;
    // Forgets the service without stopping it (stop first). False when there was none.
    bool unregister(std::string_view name);

    std::vector<std::string> names() const;
    size_t size() const;
    const std::filesystem::path& services_dir() const { return m_services_dir; }

private:
    struct Service;
    Service* find(std::string_view name) const;

    std::filesystem::path m_services_dir;
    std::vector<std::unique_ptr<Service>> m_services;  // in registration order
};

}  // namespace quorvane::services
