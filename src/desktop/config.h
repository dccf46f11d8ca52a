#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "services/service_options.h"

namespace quorvane::desktop {

enum class OpenXrMode { Off, Auto, On };

// One `[services.<name>]` table with its `[services.<name>.env]` table. An absent field leaves
// the services host's default in force.
struct ServiceConfig {
    std::optional<uint16_t> port;
    bool autorun = false;  // only selects services for serve mode; not a service option
    std::optional<uint32_t> workers;
    std::optional<uint64_t> request_timeout_secs;
    std::optional<uint64_t> request_fuel;
    std::optional<uint64_t> max_request_body_bytes;
    std::optional<uint64_t> max_outbound_body_bytes;
    std::optional<uint64_t> max_response_body_bytes;
    std::unordered_map<std::string, std::string> env;

    bool operator==(const ServiceConfig&) const = default;
};

// The parsed quorvane.toml; a default-constructed one stands for a missing file.
struct DesktopConfig {
    std::optional<std::string> autoload;
    std::optional<std::string> app_id;
    std::optional<std::string> display_name;
    std::optional<std::string> version_name;
    std::optional<uint32_t> version_code;
    // Walk order is unspecified: nothing may depend on which service comes first.
    std::unordered_map<std::string, ServiceConfig> services;
    bool standalone = false;
    bool console_collapsed = false;
    bool console_disabled = false;
    OpenXrMode openxr = OpenXrMode::Off;

    bool operator==(const DesktopConfig&) const = default;
};

// Reads the file's text with our own line parser (a small TOML subset, not TOML). Never fails:
// lines it cannot use are skipped. The only diagnostic is a warning for an unknown `openxr`.
DesktopConfig parse_desktop_config(std::string_view text);

using services::ServiceOptions;

// Lays a service's table over `options`: every field present replaces its default, and the env
// table replaces the default env as a whole, even when empty. No range checks: workers 0 or
// port 0 reach the services host as written.
ServiceOptions apply_service_config(ServiceOptions options, const ServiceConfig& config);

}  // namespace quorvane::desktop
