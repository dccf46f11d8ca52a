#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/key_file.h"
#include "core/base64.h"
#include "core/utf8.h"
#include "fuzz_check.h"

using namespace quorvane;
namespace fs = std::filesystem;

// The key derivation costs a large fraction of a second by design, which would leave the fuzzer
// a few inputs a second. This program's own PKCS5_PBKDF2_HMAC, which the reader's call binds to
// ahead of the one in libcrypto, checks that the reader asks for the full count and then derives
// with one iteration. Everything else the reader does runs as in the product. The seeds were
// written with that one-iteration derivation under fuzz_password, so the fuzzer starts from
// files that open.
extern "C" int PKCS5_PBKDF2_HMAC(const char* password, int password_bytes, const unsigned char* salt, int salt_bytes,
                                 int iterations, const EVP_MD* digest, int key_bytes, unsigned char* out) {
    using Derive = int (*)(const char*, int, const unsigned char*, int, int, const EVP_MD*, int, unsigned char*);
    static const auto libcrypto_derive = reinterpret_cast<Derive>(::dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC"));
    FUZZ_REQUIRE(libcrypto_derive != nullptr, "libcrypto's PKCS5_PBKDF2_HMAC is found");
    FUZZ_REQUIRE(iterations == agent::key_file_iterations, "a key file's key is derived with the full count");
    return libcrypto_derive(password, password_bytes, salt, salt_bytes, 1, digest, key_bytes, out);
}

namespace {

constexpr std::string_view fuzz_password = "fuzz-password";

// Never destroyed, so that the exit handler that removes it still has its name.
const fs::path& folder() {
    static const fs::path* made = [] {
        auto* dir = new fs::path(fs::temp_directory_path() / ("quorvane-key-file-fuzz-" + std::to_string(::getpid())));
        fs::remove_all(*dir);
        fs::create_directories(*dir);
        return dir;
    }();
    return *made;
}

// Every refusal the reader may give, whole: named by its rule, an offset or a size, never by
// what the file or the password holds.
const std::regex& refusals() {
    static const std::regex pattern(
        "reading key file: (stream did not contain valid UTF-8|.* is [0-9]+ bytes; the limit is [0-9]+)"
        "|base64 decode: (Invalid symbol [0-9]+, offset [0-9]+\\.|Invalid last symbol [0-9]+, offset [0-9]+\\."
        "|Invalid input length: [0-9]+|Invalid padding)"
        "|key file too short|wrong password or corrupted key file|key is not valid UTF-8");
    return pattern;
}

// False when the input could not be written (a full disk on a shared machine): nothing to test.
bool write_input(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    return !out.fail();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder();
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(folder(), ec);
    });
    return 0;
}

// Any bytes as a key file, opened with a fixed password as /unlock and the start-up unlock open
// them: a key that opens is UTF-8, saves and opens again; a refusal is one of the reader's own
// messages; and base64 gives each record one text only.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const fs::path file = folder() / "provider.enc";
    if (!write_input(file, text)) return 0;

    std::optional<size_t> record_bytes;
    if (core::is_valid_utf8(text)) {
        const std::string_view trimmed = core::trim_unicode(text);
        if (auto decoded = core::base64_decode(trimmed)) {
            FUZZ_REQUIRE(core::base64_encode(*decoded) == trimmed, "one record has one base64 text");
            record_bytes = decoded->size();
        }
    }

    auto key = agent::decrypt_key_file(file, fuzz_password);
    if (!key) {
        const std::string message = key.error().to_string();
        FUZZ_REQUIRE(std::regex_match(message, refusals()), "a refusal is one of the reader's messages");
        return 0;
    }
    FUZZ_REQUIRE(record_bytes && *record_bytes == agent::key_file_overhead_bytes + key->size(),
                 "the key is the record less salt, nonce and tag");
    FUZZ_REQUIRE(core::is_valid_utf8(*key), "an opened key is UTF-8");
    FUZZ_REQUIRE(agent::decrypt_key_file(file, "fuzz-passworD").error().to_string() == "wrong password or corrupted key file",
                 "another password does not open it");

    const fs::path saved = folder() / "saved.enc";
    const auto written = agent::encrypt_key_file(saved, *key, fuzz_password);
    if (!written) {
        // Only the disk may refuse it.
        FUZZ_REQUIRE(written.error().to_string().starts_with("writing key file"), "an opened key saves again");
        return 0;
    }
    struct stat st {};
    FUZZ_REQUIRE(::stat(saved.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "a saved key file is 0600");
    auto reopened = agent::decrypt_key_file(saved, fuzz_password);
    FUZZ_REQUIRE(reopened.ok() && *reopened == *key, "a saved key opens to itself");
    return 0;
}
