#include "agent/key_file.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <vector>

#include "core/base64.h"
#include "core/bytes.h"
#include "core/owned.h"
#include "core/private_file.h"
#include "core/read_file.h"
#include "core/utf8.h"
#include "platform/os_random.h"

namespace quorvane::agent {

namespace {

namespace fs = std::filesystem;
using CipherContext = core::Owned<EVP_CIPHER_CTX*, EVP_CIPHER_CTX_free>;

constexpr size_t aes_key_bytes = 32;
constexpr size_t ciphertext_offset = key_file_salt_bytes + key_file_nonce_bytes;
// The reader stops at max_key_file_bytes of text, so a longer key could be saved but never read.
constexpr size_t max_key_bytes = max_key_file_bytes / 4 * 3 - key_file_overhead_bytes;
// Below this a file cannot even hold salt, nonce and one byte; up to the full overhead it still
// pays the derivation, so its length tells nothing the wrong-password answer does not.
constexpr size_t min_decoded_bytes = ciphertext_offset + 1;

constexpr std::string_view reading_failure = "reading key file";
constexpr std::string_view wrong_password = "wrong password or corrupted key file";

// A derived AES key, cleared when it goes.
struct DerivedKey {
    std::array<uint8_t, aes_key_bytes> bytes{};
    ~DerivedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// OpenSSL's text for its latest failure; the queue is left empty for the next caller.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown failure";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

Result<void> derive(std::string_view password, std::span<const uint8_t> salt, DerivedKey& out) {
    if (password.size() > static_cast<size_t>(INT_MAX))
        return Error::msg("cipher init: a password of {} bytes is too long", password.size());
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), key_file_iterations, EVP_sha256(),
                          static_cast<int>(out.bytes.size()), out.bytes.data()) != 1)
        return Error::msg("cipher init: {}", openssl_error());
    return ok();
}

// An AES-256-GCM context keyed with `key` and the 12-byte `nonce`, for encrypting or decrypting.
enum class Direction { Encrypt, Decrypt };
Result<CipherContext> gcm_context(Direction direction, const DerivedKey& key, std::span<const uint8_t> nonce) {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return Error::msg("cipher init: {}", openssl_error());
    const int encrypt = direction == Direction::Encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), nonce.data(), encrypt) != 1)
        return Error::msg("cipher init: {}", openssl_error());
    return context;
}

}  // namespace

Result<void> encrypt_key_file(const fs::path& path, std::string_view key, std::string_view password,
                              const core::SaveFault& fault) {
    if (key.size() > max_key_bytes) return Error::msg("key is {} bytes; the limit is {}", key.size(), max_key_bytes);
    std::vector<uint8_t> file(key_file_overhead_bytes + key.size());
    const std::span<uint8_t> salt(file.data(), key_file_salt_bytes);
    const std::span<uint8_t> nonce(file.data() + key_file_salt_bytes, key_file_nonce_bytes);
    if (!platform::fill_os_random(salt) || !platform::fill_os_random(nonce))
        return Error::msg("the operating system gave no random bytes");

    DerivedKey aes_key;
    TRY(derive(password, salt, aes_key));
    CipherContext context = TRY(gcm_context(Direction::Encrypt, aes_key, nonce));
    uint8_t* ciphertext = file.data() + ciphertext_offset;
    int written = 0;
    int final_bytes = 0;
    if (EVP_EncryptUpdate(context.get(), ciphertext, &written, reinterpret_cast<const uint8_t*>(key.data()),
                          static_cast<int>(key.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), ciphertext + written, &final_bytes) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(key_file_tag_bytes),
                            ciphertext + key.size()) != 1)
        return Error::msg("cipher init: {}", openssl_error());

    const std::string text = core::base64_encode(file);
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    auto saved = core::save_private_atomic(folder, path.filename().string(),
                                           core::text_bytes(text), fault);
    if (!saved) return std::move(saved).error().context("writing key file");
    return ok();
}

Result<std::string> decrypt_key_file(const fs::path& path, std::string_view password) {
    auto text = core::read_regular_file(path, max_key_file_bytes);
    if (!text) return std::move(text).error().context(std::string(reading_failure));
    if (!core::is_valid_utf8(*text))
        return Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8").context(std::string(reading_failure));
    auto decoded = core::base64_decode(core::trim_unicode(*text));
    if (!decoded) return std::move(decoded).error().context("base64 decode");
    const std::vector<uint8_t>& file = *decoded;
    if (file.size() < min_decoded_bytes) return Error(ErrorKind::InvalidData, "key file too short");

    const std::span<const uint8_t> all(file);
    DerivedKey aes_key;
    TRY(derive(password, all.first(key_file_salt_bytes), aes_key));
    CipherContext context =
        TRY(gcm_context(Direction::Decrypt, aes_key, all.subspan(key_file_salt_bytes, key_file_nonce_bytes)));
    if (file.size() < key_file_overhead_bytes) return Error(ErrorKind::InvalidData, std::string(wrong_password));

    const size_t key_bytes = file.size() - key_file_overhead_bytes;
    std::string key(key_bytes, '\0');
    auto* plain = reinterpret_cast<uint8_t*>(key.data());
    std::array<uint8_t, key_file_tag_bytes> tag{};
    std::copy(file.end() - key_file_tag_bytes, file.end(), tag.begin());
    int written = 0;
    int final_bytes = 0;
    // The final step checks the tag (in constant time); until it has, the plaintext is not the
    // key and is cleared whatever went wrong.
    const bool opened =
        EVP_DecryptUpdate(context.get(), plain, &written, file.data() + ciphertext_offset, static_cast<int>(key_bytes)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), plain + written, &final_bytes) == 1;
    if (!opened || !core::is_valid_utf8(key)) {
        ERR_clear_error();
        OPENSSL_cleanse(key.data(), key.size());
        return Error(ErrorKind::InvalidData, opened ? "key is not valid UTF-8" : std::string(wrong_password));
    }
    return key;
}

namespace {
// The whole buffer: a shorter text may have left an earlier one's tail behind its end, and a
// short text moved away stays behind in the string it came from.
void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.capacity()); }
}  // namespace

SecretText::SecretText(std::string&& value) : text(std::move(value)) { wipe(value); }

SecretText::~SecretText() { wipe(text); }

}  // namespace quorvane::agent
