#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

// Tests a service against recorded requests: each `fixtures/<name>.request.json` runs once, in a
// fresh instance with a throw-away key-value store and database, and its response is held to
// `<name>.golden.json` (status, exact body, body fragments).
namespace quorvane::services {

struct FixtureResult {
    std::string name;     // the request file's name without ".request.json"
    std::string failure;  // empty when it passed; comparison failures end each line with "\n"
    bool passed = false;
};

// Compiles `module_bytes` once and runs every fixture of `service_dir`, in byte order of their
// names, on the calling thread. No fixtures folder gives no results. Errors stop the whole run:
// "compiling service wasm", "reading {fixtures folder}". Nothing is written to the service's
// own data folder.
Result<std::vector<FixtureResult>> run_fixtures(const std::filesystem::path& service_dir,
                                                std::span<const uint8_t> module_bytes);

// "1/2 fixtures passed", then "  [PASS] name" or "  [FAIL] name" per result, each failure line
// under its FAIL indented by eight blanks; "(no fixtures found in fixtures/)" for none.
std::string format_fixture_report(const std::vector<FixtureResult>& results);

}  // namespace quorvane::services
