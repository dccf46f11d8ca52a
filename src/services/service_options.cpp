/*
 * Turns configured service options into the values services run with, clamping them into workable
 * ranges, and refuses service names that are unfit as folder names.
 */
#include "services/service_options.h"

#include <algorithm>

#include "core/log_escape.h"

namespace quorvane::services {
namespace {

constexpr size_t min_queue_capacity = 8;
constexpr size_t max_queue_capacity = 1024;
// How much of a refused name an error quotes.
constexpr size_t max_quoted_name_bytes = 200;

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

}  // namespace

uint32_t worker_count(const ServiceOptions& options) { return std::max<uint32_t>(options.workers, 1); }

std::chrono::seconds request_timeout(const ServiceOptions& options) {
    // Clamped so that adding it to a steady-clock instant cannot overflow.
    constexpr uint64_t max_secs = uint64_t{1} << 32;
    return std::chrono::seconds(std::clamp<uint64_t>(options.request_timeout_secs, 1, max_secs));
}

size_t job_queue_capacity(uint32_t workers) {
    // Widened to size_t before doubling, so that a large 32-bit worker count does not wrap. 2
    // workers double to 4 and get 8, 6 get 12, and 600 double to 1200 and get 1024.
    size_t doubled = size_t{std::max<uint32_t>(workers, 1)} * 2;
    return std::min(std::max(doubled, min_queue_capacity), max_queue_capacity);
}

Result<void> check_service_name(std::string_view name) {
    // A slash fails name_char, but "." and ".." consist of allowed characters, so they need their
    // own tests.
    bool ok = !name.empty() && name.size() <= max_service_name_bytes && name != "." && name != ".." &&
              std::all_of(name.begin(), name.end(), name_char);
    if (!ok) return Error::msg("invalid service name '{}'", core::loggable_text(name, max_quoted_name_bytes));
    return quorvane::ok();
}

}  // namespace quorvane::services
