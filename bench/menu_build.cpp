// Rebuild time of the games menu: 12 installed games, each with 1920 × 1080 JPEG key art, read
// and decoded on the calling thread as every return to the menu does. Target: under 250 ms.
#include <cstddef>
#include <cstdio>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "core/log.h"
#include "host/image_decode.h"
#include "host/texture_table.h"
#include "shell/mod_selector.h"
#include "support/jpeg_maker.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t art_width = 1920;
constexpr uint32_t art_height = 1080;
constexpr int game_count = 12;
constexpr int rebuilds = 9;

// A picture with detail everywhere, so the JPEG is as large as real key art.
std::vector<uint8_t> encode_key_art(int seed) {
    std::vector<uint8_t> rgb(size_t(art_width) * art_height * 3);
    for (uint32_t y = 0; y < art_height; ++y)
        for (uint32_t x = 0; x < art_width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * art_width + x) * 3];
            p[0] = uint8_t(x + seed * 17);
            p[1] = uint8_t(y * 3 + seed);
            p[2] = uint8_t((x * y) >> 7);
        }
    return quorvane::test::encode_jpeg(
        {.width = art_width, .height = art_height, .components = 3, .colour_space = JCS_RGB, .quality = 90},
        [&](uint32_t y) { return &rgb[size_t(y) * art_width * 3]; });
}

void write_file(const std::filesystem::path& file, const void* data, size_t size) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    using namespace quorvane;
    log::set_filter("warn");  // the build's own line would come once per rebuild
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    const fs::path assets = dir.path() / "assets" / "menu";
    size_t art_bytes = 0;
    for (int i = 0; i < game_count; ++i) {
        const std::string name = "game" + std::to_string(10 + i);
        const std::string module = "wasm with mod_update and some padding bytes";
        write_file(mods / name / "build" / (name + ".wasm"), module.data(), module.size());
        const auto jpeg = encode_key_art(i);
        art_bytes += jpeg.size();
        write_file(assets / "keyart" / (name + ".jpg"), jpeg.data(), jpeg.size());
    }

    host::TextureTable textures(mods, nullptr);
    shell::MenuBuildInput input;
    input.mods_root = mods;
    input.asset_dir = assets;
    input.textures = &textures;
    std::vector<double> samples;
    size_t listed = 0;
    for (int run = 0; run < rebuilds; ++run) {
        const auto start = std::chrono::steady_clock::now();
        shell::ModSelector menu = shell::build_menu_record(input);
        samples.push_back(bench::ms_since(start));
        listed = menu.entries.size();
        menu = shell::ModSelector{};
        // As a frame would: the freed textures leave the table with the frame's changes.
        textures.take_frame_changes();
    }
    const double best = *std::min_element(samples.begin(), samples.end());
    // One picture decoded alone, for comparison: the rebuild spreads the decodes over threads.
    std::vector<double> single;
    const auto one = encode_key_art(0);
    for (int run = 0; run < rebuilds; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (!host::decode_image_rgba(one)) return 1;
        single.push_back(bench::ms_since(start));
    }
    std::printf("one %ux%u JPEG decode: median %.1f ms\n", art_width, art_height, bench::median(single));
    std::printf("menu rebuild: %d games, %ux%u JPEG key art (%.1f MB of files), %zu listed\n", game_count, art_width,
                art_height, double(art_bytes) / 1e6, listed);
    std::printf("menu rebuild: median %.1f ms, best %.1f ms over %d rebuilds (target: under 250 ms)\n",
                bench::median(samples), best, rebuilds);
    return listed == size_t(game_count) ? 0 : 1;
}
