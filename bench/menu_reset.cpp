// What the games menu's two dialogs cost on the frame thread: one check of a typed word against
// the shipped unlock digest (100,000 PBKDF2-HMAC-SHA256 iterations), and one erase of a storage
// folder of 2,000 saves in 20 sub-folders. Wall time, the median of the runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/log.h"
#include "shell/local_data_reset.h"
#include "shell/menu_lock.h"
#include "shell/menu_product_data.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvane::shell;

constexpr int runs = 9;
constexpr int folders = 20;
constexpr int files_per_folder = 100;

double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

template <class F>
double time_ms(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    quorvane::log::set_filter("off");
    std::vector<double> checks;
    for (int i = 0; i < runs; ++i)
        checks.push_back(time_ms([] { (void)unlock_word_matches("notthis", product_menu_data().unlock); }));
    std::printf("unlock check (shipped digest)   %8.2f ms\n", median_ms(checks));

    const fs::path base = fs::temp_directory_path() / ("quorvane-bench-reset-" + std::to_string(::getpid()));
    std::vector<double> erases;
    size_t erased = 0;
    for (int i = 0; i < runs; ++i) {
        const fs::path storage = base / "mods" / "storage";
        for (int f = 0; f < folders; ++f) {
            fs::create_directories(storage / std::to_string(f));
            for (int n = 0; n < files_per_folder; ++n)
                std::ofstream(storage / std::to_string(f) / std::to_string(n)) << "save";
        }
        const ResetPlaces places{storage, base / "mods", std::nullopt, {}};
        erases.push_back(time_ms([&] { erased = erase_local_data(places); }));
    }
    fs::remove_all(base);
    std::printf("erase of %zu files in %d folders %8.2f ms\n", erased, folders, median_ms(erases));
    return 0;
}
