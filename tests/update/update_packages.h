#pragma once
// Packages for the update tests: zips made by our own writer, their SHA-256, and an installation
// in a temporary folder with a plan over it.
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/zip_archive.h"
#include "support/test_support.h"
#include "update/install_plan.h"

namespace quorvane::test {

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// `n` bytes that deflate hardly at all.
inline std::vector<uint8_t> noise(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return out;
}

inline std::vector<uint8_t> zip_of(const std::vector<platform::ZipWriteEntry>& entries) {
    auto bytes = platform::write_zip(entries);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().to_string());
    return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

inline std::string sha256_hex(std::span<const uint8_t> bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", sum[i]);
    return out;
}

inline void write_bytes(const std::filesystem::path& file, std::span<const uint8_t> bytes) {
    write_text(file, std::string(bytes.begin(), bytes.end()));
}

// <root>/apps/Game holding the executable "quorvane" (a script) and a data file.
struct Installation {
    explicit Installation(const std::filesystem::path& root) : dir(root / "apps" / "Game"), exe(dir / "quorvane") {
        write_text(exe, "#!/bin/sh\necho old\n");
        std::filesystem::permissions(exe, std::filesystem::perms(0755));
        write_text(dir / "data.txt", "old data");
    }
    update::InstallPlan plan() const { return update::PerFile{dir, exe}; }
    std::filesystem::path dir;
    std::filesystem::path exe;
};

}  // namespace quorvane::test
