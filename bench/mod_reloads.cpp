// What hot loads cost the running game, in one guest world as the frame loop keeps it:
// - the process's resident memory after 50 and after 4,000 reloads of one mod: a plain game in
//   the shared memory (every env function, 400 functions, 60 kB of data), a library of 400
//   exports, a small mod, and one
//   with a 64 MiB memory of its own, a byte written in each of its pages (target: the 4,000th
//   within 16 MiB of the 50th);
// - a game of 100,000 imports loaded over a library of 100,000 exports: its compile, and the
//   load that wires every import (target: under a second).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_stats.h"
#include "core/log.h"
#include "host/env_imports.h"
#include "host/guest_host.h"
#include "host/guest_world.h"
#include "support/plain_mod.h"
#include "support/test_support.h"
#include "wasm/engine.h"

using namespace quorvane;

namespace {

constexpr int early_reloads = 50;
constexpr int measured_reloads = 4000;
constexpr uint32_t plain_functions = 400;
constexpr uint32_t plain_data_bytes = 60'000;
constexpr uint32_t wide_count = 100'000;

using test::append_leb;
using test::append_name;
using test::append_section;

std::vector<uint8_t> module_header() {
    std::vector<uint8_t> module = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    append_section(module, 1, {0x01, 0x60, 0x00, 0x01, 0x7F});  // one type: () -> i32
    return module;
}

std::string function_name(uint32_t i) { return "f" + std::to_string(i); }

// A library of `count` functions, each exported and answering its index.
std::vector<uint8_t> wide_library(uint32_t count) {
    std::vector<uint8_t> module = module_header();
    std::vector<uint8_t> functions, exports, code;
    append_leb(functions, count);
    append_leb(exports, count);
    append_leb(code, count);
    for (uint32_t i = 0; i < count; ++i) {
        functions.push_back(0x00);
        append_name(exports, function_name(i));
        exports.push_back(0x00);  // a function
        append_leb(exports, i);
        std::vector<uint8_t> body = {0x00, 0x41};  // no locals, i32.const
        test::append_sleb(body, i);
        body.push_back(0x0B);
        append_leb(code, static_cast<uint32_t>(body.size()));
        code.insert(code.end(), body.begin(), body.end());
    }
    append_section(module, 3, functions);
    append_section(module, 7, exports);
    append_section(module, 10, code);
    return module;
}

// A game that imports `count` of the library's functions and defines nothing.
std::vector<uint8_t> wide_importer(uint32_t count) {
    std::vector<uint8_t> module = module_header();
    std::vector<uint8_t> imports;
    append_leb(imports, count);
    for (uint32_t i = 0; i < count; ++i) {
        append_name(imports, "lib");
        append_name(imports, function_name(i));
        imports.push_back(0x00);  // a function
        imports.push_back(0x00);  // of type 0
    }
    append_section(module, 2, imports);
    return module;
}

Result<std::unique_ptr<host::GuestHost>> make_world(const test::TempDir& dir) {
    auto shell = test::read_bytes(test::fixture("host/shell_ok.wasm"));
    auto app = TRY(host::GuestHost::create(shell, (dir.path() / "mods").string(), "keys/k.enc", {}));
    TRY(host::init_all_mods(app->guest_world()));
    return app;
}

// A mod the size of a real plain game: every env function, 400 functions of its own, 60 kB of
// data, no memory of its own.
std::vector<uint8_t> plain_game() {
    std::vector<test::ModImport> imports;
    for (const host::EnvImportRow& row : host::env_import_table()) imports.push_back({row.name, row.type});
    return test::plain_mod(imports, plain_functions, plain_data_bytes);
}

Result<void> reloads(const char* label, const std::vector<uint8_t>& bytes) {
    test::TempDir dir;
    auto app = TRY(make_world(dir));
    uint64_t early = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= measured_reloads; ++i) {
        TRY(host::instantiate_mod(app->guest_world(), "reloader", bytes, host::Overlapping::Unload));
        if (i == early_reloads) early = test::resident_bytes().value_or(0);
    }
    const double ms = bench::ms_since(start);
    const uint64_t late = test::resident_bytes().value_or(0);
    const double growth_mib = (double(late) - double(early)) / (1 << 20);
    std::printf("%-18s resident after %d reloads %7.1f MiB, after %d %7.1f MiB: %+6.1f MiB (target under 16)  %.2f ms a reload\n",
                label, early_reloads, double(early) / (1 << 20), measured_reloads, double(late) / (1 << 20),
                growth_mib, ms / measured_reloads);
    return ok();
}

Result<void> wide_imports() {
    test::TempDir dir;
    auto app = TRY(make_world(dir));
    host::GuestWorld& world = app->guest_world();
    const auto library = wide_library(wide_count);
    const auto game = wide_importer(wide_count);
    auto start = std::chrono::steady_clock::now();
    TRY(host::instantiate_mod(world, "lib", library));
    const double library_ms = bench::ms_since(start);
    start = std::chrono::steady_clock::now();
    TRY(wasm::module_from_bytes(world.engine, game, "importer"));
    const double compile_ms = bench::ms_since(start);
    start = std::chrono::steady_clock::now();
    TRY(host::instantiate_mod(world, "game", game));
    const double load_ms = bench::ms_since(start);
    std::printf("library of %u exports loaded in %.0f ms; game of %u imports: compile %.0f ms, whole load %.0f ms "
                "(target under 1000)\n",
                wide_count, library_ms, wide_count, compile_ms, load_ms);
    return ok();
}

}  // namespace

// With an argument, only that part: "reloads" or "imports".
int main(int argc, char** argv) {
    log::set_filter("warn");
    const std::string only = argc > 1 ? argv[1] : "";
    if (only != "imports") {
        const std::pair<const char*, std::vector<uint8_t>> mods[] = {
            {"plain game", plain_game()},
            {"400 exports", wide_library(400)},
            {"reload_small", test::read_bytes(test::fixture("desktop/reload_small.wasm"))},
            {"reload_own_memory", test::read_bytes(test::fixture("desktop/reload_own_memory.wasm"))},
        };
        for (const auto& [label, bytes] : mods) {
            if (auto ran = reloads(label, bytes); !ran) {
                std::fprintf(stderr, "Error: %s\n", ran.error().to_string().c_str());
                return 1;
            }
        }
    }
    if (only == "reloads") return 0;
    if (auto ran = wide_imports(); !ran) {
        std::fprintf(stderr, "Error: %s\n", ran.error().to_string().c_str());
        return 1;
    }
    return 0;
}
