// What hot loads cost the running game, in one guest world as the frame loop keeps it:
// - the process's resident memory after 50 and after 500 reloads of one mod, for a small mod in
//   the shared memory and for one with a 64 MiB memory of its own, a byte written in each of its
//   pages (target: the 500th within 16 MiB of the 50th);
// - a game of 100,000 imports loaded over a library of 100,000 exports: its compile, and the
//   load that wires every import (target: under a second).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "core/log.h"
#include "host/guest_host.h"
#include "host/guest_world.h"
#include "support/test_support.h"
#include "wasm/engine.h"

using namespace quorvane;

namespace {

constexpr int early_reloads = 50;
constexpr int measured_reloads = 500;
constexpr uint32_t wide_count = 100'000;

void leb(std::vector<uint8_t>& out, uint32_t value) {
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
}

void section(std::vector<uint8_t>& module, uint8_t id, const std::vector<uint8_t>& body) {
    module.push_back(id);
    leb(module, static_cast<uint32_t>(body.size()));
    module.insert(module.end(), body.begin(), body.end());
}

void name(std::vector<uint8_t>& out, const std::string& text) {
    leb(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

std::vector<uint8_t> module_header() {
    std::vector<uint8_t> module = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    section(module, 1, {0x01, 0x60, 0x00, 0x01, 0x7F});  // one type: () -> i32
    return module;
}

std::string function_name(uint32_t i) { return "f" + std::to_string(i); }

// A library of `count` functions, each exported and answering its index.
std::vector<uint8_t> wide_library(uint32_t count) {
    std::vector<uint8_t> module = module_header();
    std::vector<uint8_t> functions, exports, code;
    leb(functions, count);
    leb(exports, count);
    leb(code, count);
    for (uint32_t i = 0; i < count; ++i) {
        functions.push_back(0x00);
        name(exports, function_name(i));
        exports.push_back(0x00);  // a function
        leb(exports, i);
        std::vector<uint8_t> body = {0x00, 0x41};  // no locals, i32.const
        uint32_t v = i;  // a signed LEB of a non-negative value: one more group when bit 6 is set
        for (;;) {
            uint8_t byte = v & 0x7F;
            v >>= 7;
            if (v == 0 && !(byte & 0x40)) {
                body.push_back(byte);
                break;
            }
            body.push_back(byte | 0x80);
        }
        body.push_back(0x0B);
        leb(code, static_cast<uint32_t>(body.size()));
        code.insert(code.end(), body.begin(), body.end());
    }
    section(module, 3, functions);
    section(module, 7, exports);
    section(module, 10, code);
    return module;
}

// A game that imports `count` of the library's functions and defines nothing.
std::vector<uint8_t> wide_importer(uint32_t count) {
    std::vector<uint8_t> module = module_header();
    std::vector<uint8_t> imports;
    leb(imports, count);
    for (uint32_t i = 0; i < count; ++i) {
        name(imports, "lib");
        name(imports, function_name(i));
        imports.push_back(0x00);  // a function
        imports.push_back(0x00);  // of type 0
    }
    section(module, 2, imports);
    return module;
}

Result<std::unique_ptr<host::GuestHost>> make_world(const test::TempDir& dir) {
    auto shell = test::read_bytes(test::fixture("host/shell_ok.wasm"));
    auto app = TRY(host::GuestHost::create(shell, (dir.path() / "mods").string(), "keys/k.enc", {}));
    TRY(host::init_all_mods(app->guest_world()));
    return app;
}

Result<void> reloads(const char* fixture) {
    test::TempDir dir;
    auto app = TRY(make_world(dir));
    const auto bytes = test::read_bytes(test::fixture(std::string("desktop/") + fixture + ".wasm"));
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
                fixture, early_reloads, double(early) / (1 << 20), measured_reloads, double(late) / (1 << 20),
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
    for (const char* fixture : {"reload_small", "reload_own_memory"}) {
        if (only == "imports") break;
        if (auto ran = reloads(fixture); !ran) {
            std::fprintf(stderr, "Error: %s\n", ran.error().to_string().c_str());
            return 1;
        }
    }
    if (only == "reloads") return 0;
    if (auto ran = wide_imports(); !ran) {
        std::fprintf(stderr, "Error: %s\n", ran.error().to_string().c_str());
        return 1;
    }
    return 0;
}
