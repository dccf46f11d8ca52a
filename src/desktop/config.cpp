/*
 * Turns the text of quorvane.toml into a DesktopConfig, line by line, and lays a service's
 * settings over the services host's options. parse_desktop_config remembers which table the last
 * header opened and sends each key and value to the top-level fields, a service's fields or a
 * service's env map. Only that section, the service name and the config being filled carry over
 * between lines, so tables may come in any order. apply_service_config is a separate step, run
 * later for a service about to start.
 */
#include "desktop/config.h"

#include <limits>
#include <type_traits>

#include "core/clock_spec.h"
#include "core/lines.h"
#include "core/log.h"
#include "core/log_escape.h"
#include "core/utf8.h"

namespace quorvane::desktop {
namespace {

constexpr std::string_view log_target = "quorvane";

// A config value quoted in a log line is cut to this many bytes.
constexpr size_t max_logged_value_bytes = 256;

std::string_view trim(std::string_view text) { return core::trim_unicode(text); }

// Removes every quote at either end, paired or not: "80" and 80" both give 80, and a pair with
// nothing inside gives an empty value. No escapes are decoded.
std::string_view strip_quotes(std::string_view value) {
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return value;
}

// ASCII digits with at most one leading "+", within the type's range.
template <typename U>
std::optional<U> parse_decimal(std::string_view text) {
    static_assert(std::is_unsigned_v<U>);
    // The number is read as 64 bits and then held against U's maximum, so 70000 for a uint16_t
    // gives nothing instead of wrapping to 4464.
    auto value = core::parse_decimal_u64(text);
    if (!value || *value > std::numeric_limits<U>::max()) return std::nullopt;
    return static_cast<U>(*value);
}

// An empty value leaves autoload, app_id and display_name as they were, while version_name stores
// it. A bad version_code clears an earlier one. A flag is set by exactly the text true, so a later
// line with another value turns it off again. Unknown keys do nothing.
void apply_top_level(DesktopConfig& config, std::string_view key, std::string_view value) {
    auto set_if_not_empty = [&](std::optional<std::string>& field) {
        if (!value.empty()) field = std::string(value);
    };
    if (key == "autoload") set_if_not_empty(config.autoload);
    else if (key == "app_id") set_if_not_empty(config.app_id);
    else if (key == "display_name") set_if_not_empty(config.display_name);
    else if (key == "version_name") config.version_name = std::string(value);
    else if (key == "version_code") config.version_code = parse_decimal<uint32_t>(value);
    else if (key == "standalone") config.standalone = value == "true";
    else if (key == "console_collapsed") config.console_collapsed = value == "true";
    else if (key == "console_disabled") config.console_disabled = value == "true";
    else if (key == "openxr") {
        if (value == "off") config.openxr = OpenXrMode::Off;
        else if (value == "auto") config.openxr = OpenXrMode::Auto;
        else if (value == "on") config.openxr = OpenXrMode::On;
        else {
            log::warn(log_target, "quorvane.toml: openxr = \"{}\" is not off, auto or on; staying off",
                      core::loggable_text(value, max_logged_value_bytes, core::CutMark::Ellipsis));
            config.openxr = OpenXrMode::Off;
        }
    }
}

void apply_service_key(ServiceConfig& service, std::string_view key, std::string_view value) {
    // Some numbers keep the earlier value when bad, the body limits fall back to the default.
    auto keep_on_error = [&](auto& field) {
        using U = typename std::remove_reference_t<decltype(field)>::value_type;
        // A bad number stores nothing here: port = 8080 followed by port = 99999 stays 8080. The
        // body limits below assign the parse result directly, so there a bad number erases an
        // earlier good one.
        if (auto parsed = parse_decimal<U>(value)) field = *parsed;
    };
    if (key == "port") keep_on_error(service.port);
    else if (key == "autorun") service.autorun = value == "true";
    else if (key == "workers") keep_on_error(service.workers);
    else if (key == "request_timeout_secs") keep_on_error(service.request_timeout_secs);
    else if (key == "request_fuel") keep_on_error(service.request_fuel);
    else if (key == "max_request_body_bytes") service.max_request_body_bytes = parse_decimal<uint64_t>(value);
    else if (key == "max_outbound_body_bytes") service.max_outbound_body_bytes = parse_decimal<uint64_t>(value);
    else if (key == "max_response_body_bytes") service.max_response_body_bytes = parse_decimal<uint64_t>(value);
}

enum class Section { TopLevel, Service, ServiceEnv };

}  // namespace

DesktopConfig parse_desktop_config(std::string_view text) {
    DesktopConfig config;
    Section section = Section::TopLevel;
    std::string service;  // the service of a Service or ServiceEnv section

    for (std::string_view line : core::lines(text)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;

        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string_view inner = trim(line.substr(1, line.size() - 2));
            constexpr std::string_view prefix = "services.";
            if (!inner.starts_with(prefix)) {
                section = Section::TopLevel;
                continue;
            }
            std::string_view rest = inner.substr(prefix.size());
            constexpr std::string_view env_suffix = ".env";
            // services.api.env opens the env map of api, but services.env opens a service named
            // env, since no dot is left in front of it once the prefix is cut.
            if (rest.ends_with(env_suffix)) {
                section = Section::ServiceEnv;
                rest.remove_suffix(env_suffix.size());
            } else {
                section = Section::Service;
            }
            service = std::string(rest);
            // Creates the entry even if no key follows, and keeps what is there when a table is
            // reopened or its env table came first.
            config.services.try_emplace(service);
            continue;
        }

        // Only the first = splits the line, so A=b=c gives the value b=c. The value is trimmed
        // before its quotes go, so spaces inside the quotes survive.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = strip_quotes(trim(line.substr(eq + 1)));
        switch (section) {
        case Section::TopLevel: apply_top_level(config, key, value); break;
        case Section::Service: apply_service_key(config.services[service], key, value); break;
        case Section::ServiceEnv: config.services[service].env.insert_or_assign(std::string(key), std::string(value)); break;
        }
    }
    return config;
}

ServiceOptions apply_service_config(ServiceOptions options, const ServiceConfig& config) {
    if (config.port) options.port = *config.port;
    if (config.workers) options.workers = *config.workers;
    if (config.request_timeout_secs) options.request_timeout_secs = *config.request_timeout_secs;
    if (config.request_fuel) options.request_fuel = *config.request_fuel;
    if (config.max_request_body_bytes) options.max_request_body_bytes = *config.max_request_body_bytes;
    if (config.max_outbound_body_bytes) options.max_outbound_body_bytes = *config.max_outbound_body_bytes;
    if (config.max_response_body_bytes) options.max_response_body_bytes = *config.max_response_body_bytes;
    // Copied without a test, because a map has no unset state as the optionals do.
    options.env = config.env;
    return options;
}

}  // namespace quorvane::desktop
