#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvane::host {

// Whether QUORVANE_PROFILE_ASSETS is set; read at every call so a console can flip it.
bool asset_profiling_enabled();

// "sdf", "objects", "ui" or "other", from the path text as the mod wrote it.
std::string_view profile_category(std::string_view display_path);

// The text after the last dot of the last component; empty without one, or for ".name".
std::string_view path_extension(std::string_view display_path);

struct AssetProfileRow {
    uint64_t calls = 0;
    double read_ms = 0;
    double decode_ms = 0;
    uint64_t encoded_bytes = 0;
    uint64_t decoded_bytes = 0;
};

struct TextureDecodeTiming {
    uint64_t file_bytes = 0;
    uint64_t rgba_bytes = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    double read_ms = 0;
    double decode_ms = 0;
    double total_ms = 0;   // since the worker took the job
};

// Running totals of the texture loaders' decodes, overall and per category, logged every
// `summary_every_decodes` decodes. Shared by the loader threads; never reset.
class AssetProfile {
public:
    static constexpr uint64_t summary_every_decodes = 50;

    // Any thread. Logs the decode line, then adds to the totals under the lock.
    void record_texture_decode(std::string_view display_path, const TextureDecodeTiming&);

    AssetProfileRow totals() const;
    std::map<std::string, AssetProfileRow> categories() const;

private:
    mutable std::mutex m_mutex;
    AssetProfileRow m_totals;                              // guarded by m_mutex
    std::map<std::string, AssetProfileRow> m_categories;   // guarded by m_mutex
};

}  // namespace quorvane::host
