#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/subprocess.h"
#include "test_support.h"

namespace quorvane::test {

// An archive written by Python's own zipfile from `spec` (the forms are listed in
// tests/fixtures/privileged/make_zip.py), at `out`, which is returned.
inline std::filesystem::path make_zip(const nlohmann::json& spec, const std::filesystem::path& out) {
    const std::filesystem::path spec_file = out.string() + ".json";
    write_text(spec_file, spec.dump());
    core::Command command{.program = system_python(),
                          .args = {fixture_source("privileged/make_zip.py").string(), spec_file.string(), out.string()}};
    auto made = core::Subprocess::run(command);
    EXPECT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->err : made.error().to_string());
    std::filesystem::remove(spec_file);
    return out;
}

// One file entry of such a spec.
inline nlohmann::json zip_file_entry(std::string name, std::string text) {
    return {{"name", std::move(name)}, {"text", std::move(text)}};
}

}  // namespace quorvane::test
