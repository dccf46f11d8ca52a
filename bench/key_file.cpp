// What opening a key file costs beside the work it cannot avoid: decrypt_key_file against a bare
// read, base64 decode, PBKDF2-HMAC-SHA256 and AES-256-GCM decryption of the same file, in rounds
// that alternate the two. The derivation is nearly all of it, so the ratio shows whether the
// reader runs it more than once. Target: at most 1.05.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/key_file.h"
#include "bench_stats.h"
#include "support/test_support.h"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int rounds = 9;
constexpr double target_ratio = 1.05;
constexpr std::string_view password = "bench password";
constexpr std::string_view key = "sk-ant-api03-bench-key-0123456789abcdefghijklmnopqrstuvwxyz";

// The same work with nothing around it: OpenSSL's block decoder and the cipher alone.
std::string bare_decrypt(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bytes(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
    if (n < 44) return {};
    n -= static_cast<int>(text.size() - text.find_last_not_of('=') - 1);
    uint8_t aes_key[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes.data(), 16, agent::key_file_iterations,
                      EVP_sha256(), 32, aes_key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string plain(static_cast<size_t>(n) - 44, '\0');
    int out = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, aes_key, bytes.data() + 16);
    EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(plain.data()), &out, bytes.data() + 28, n - 44);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, bytes.data() + n - 16);
    const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(plain.data()) + out, &out) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? plain : std::string();
}

}  // namespace

int main() {
    test::TempDir dir;
    const auto file = dir.path() / ".api_key.enc";
    if (auto saved = agent::encrypt_key_file(file, key, password); !saved) {
        std::fprintf(stderr, "save: %s\n", saved.error().to_string().c_str());
        return 1;
    }
    std::vector<double> ratios, ours_ms, bare_ms;
    for (int r = 0; r < rounds + 1; ++r) {
        auto start = Clock::now();
        auto opened = agent::decrypt_key_file(file, password);
        const double ours = bench::ms_since(start);
        start = Clock::now();
        const std::string bare = bare_decrypt(file);
        const double reference = bench::ms_since(start);
        if (!opened || *opened != key || bare != key) {
            std::fprintf(stderr, "the two readers disagree on the key file\n");
            return 1;
        }
        if (r == 0) continue;  // warm-up
        ratios.push_back(ours / reference);
        ours_ms.push_back(ours);
        bare_ms.push_back(reference);
    }
    const double ratio = bench::median(ratios);
    std::printf("decrypt_key_file: %.1f ms, bare PBKDF2 + GCM: %.1f ms (%d iterations)\n", bench::median(ours_ms),
                bench::median(bare_ms), agent::key_file_iterations);
    std::printf("ratio %.3f (target <= %.2f): %s\n", ratio, target_ratio, ratio <= target_ratio ? "ok" : "OVER");
    return 0;
}
