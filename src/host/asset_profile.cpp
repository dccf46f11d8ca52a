/*
 * Logs the time and size of each texture decode and sums them, both overall and under a category
 * picked from the path text. record_texture_decode writes its line before taking the mutex, then
 * updates both sums under one hold so that they agree, and at every fiftieth decode logs a
 * summary. The getters return copies taken under the same mutex.
 */
#include "host/asset_profile.h"

#include <cstdlib>

#include "core/log.h"
#include "host/guest_paths.h"

namespace quorvane::host {
namespace {
constexpr std::string_view log_target = "runtime::wasm";
constexpr size_t max_logged_path_bytes = 200;

void add(AssetProfileRow& row, const TextureDecodeTiming& t) {
    row.calls += 1;
    row.read_ms += t.read_ms;
    row.decode_ms += t.decode_ms;
    row.encoded_bytes += t.file_bytes;
    row.decoded_bytes += t.rgba_bytes;
}
}  // namespace

// Only presence counts: a value of "0" still turns profiling on.
bool asset_profiling_enabled() { return std::getenv("QUORVANE_PROFILE_ASSETS") != nullptr; }

std::string_view profile_category(std::string_view path) {
    auto contains = [&](std::string_view part) { return path.find(part) != std::string_view::npos; };
    // The first match wins, so "assets/ui/sdf/a.png" is "sdf", not "ui".
    if (contains("/sdf/")) return "sdf";
    if (contains("/objects/") || path.starts_with("assets/objects/")) return "objects";
    if (contains("/ui/")) return "ui";
    return "other";
}

// The result is a view into `path` and must not outlive its text.
std::string_view path_extension(std::string_view path) {
    // Cutting to the last component first keeps a folder's dot out: "maps.v2/stone" has no
    // extension.
    size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

void AssetProfile::record_texture_decode(std::string_view display_path, const TextureDecodeTiming& t) {
    log::info(log_target,
              "asset_profile decode path={} ext={} bytes={} rgba={} dims={}x{} read_ms={:.3f} decode_ms={:.3f} "
              "total_worker_ms={:.3f}",
              loggable_guest_text(display_path, max_logged_path_bytes),
              loggable_guest_text(path_extension(display_path), max_logged_path_bytes), t.file_bytes, t.rgba_bytes,
              t.width, t.height, t.read_ms, t.decode_ms, t.total_ms);
    // The map needs an owned key; building it here keeps that work outside the lock.
    std::string category(profile_category(display_path));

    std::lock_guard lock(m_mutex);
    add(m_totals, t);
    add(m_categories[category], t);
    // The count already includes this decode, so the first summary comes with the 50th.
    if (m_totals.calls % summary_every_decodes != 0) return;
    // Written under the lock so one summary never mixes two decodes.
    log::info(log_target,
              "asset_profile summary decode_calls={} read_ms={:.3f} decode_ms={:.3f} encoded_bytes={} decoded_bytes={}",
              m_totals.calls, m_totals.read_ms, m_totals.decode_ms, m_totals.encoded_bytes, m_totals.decoded_bytes);
    for (const auto& [name, row] : m_categories)
        log::info(log_target,
                  "asset_profile summary_category category={} calls={} read_ms={:.3f} decode_ms={:.3f} "
                  "encoded_bytes={} decoded_bytes={}",
                  name, row.calls, row.read_ms, row.decode_ms, row.encoded_bytes, row.decoded_bytes);
}

// A decode may land between this call and one to categories, so the two copies need not add up.
AssetProfileRow AssetProfile::totals() const {
    std::lock_guard lock(m_mutex);
    return m_totals;
}

std::map<std::string, AssetProfileRow> AssetProfile::categories() const {
    std::lock_guard lock(m_mutex);
    return m_categories;
}

}  // namespace quorvane::host
