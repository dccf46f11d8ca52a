#pragma once
// tests/fixtures/agent/keyfile.mjs, run by the node the build was configured with: a second
// writer and reader of the key files, built on node's crypto rather than ours.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/subprocess.h"
#include "support/test_support.h"

namespace quorvane::test {

inline std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string from_hex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// The script's output, or its stderr as the error.
inline Result<std::string> run_keyfile_script(std::vector<std::string> args) {
    core::Command command;
    command.program = test::node_program();
    command.args = {test::fixture_source("agent/keyfile.mjs").string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    core::RunOptions options;
    options.time_limit = std::chrono::seconds(120);
    auto output = TRY(core::Subprocess::run(command, options));
    if (output.status.code != 0) return Error::msg("{} ({})", output.err, output.status.to_string());
    return output.out;
}

// Writes `key` under `password` with the script; a failure fails the test.
inline void script_write_key_file(const std::filesystem::path& file, std::string_view key, std::string_view password) {
    auto written = run_keyfile_script({"write", file.string(), to_hex(key), to_hex(password)});
    ASSERT_TRUE(written.ok()) << written.error().to_string();
}

// The key the script reads from `file`.
inline Result<std::string> script_read_key_file(const std::filesystem::path& file, std::string_view password) {
    return from_hex(TRY(run_keyfile_script({"read", file.string(), to_hex(password)})));
}

}  // namespace quorvane::test
