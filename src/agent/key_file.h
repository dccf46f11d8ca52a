#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/atomic_file.h"
#include "core/result.h"

// The provider key files: one key, encrypted under the user's password, per file. The file is
// the standard base64 text of salt (16 random bytes) | nonce (12 random bytes) | the key's UTF-8
// bytes under AES-256-GCM | the 16-byte tag, with no associated data, no header and no line
// break; the AES key is PBKDF2-HMAC-SHA256 of the password's bytes over the salt. Files written
// by earlier versions and by the shell's own tools must keep opening, so none of this may change.
namespace quorvane::agent {

constexpr size_t key_file_salt_bytes = 16;
constexpr size_t key_file_nonce_bytes = 12;
constexpr size_t key_file_tag_bytes = 16;
constexpr size_t key_file_overhead_bytes = key_file_salt_bytes + key_file_nonce_bytes + key_file_tag_bytes;
constexpr int key_file_iterations = 600'000;
// A key file of 44 + n decoded bytes is a few hundred bytes of text; anything near this is not one.
constexpr uint64_t max_key_file_bytes = 64 * 1024;

// Encrypts `key` under `password` with a new salt and nonce and saves it at `path`: staged in
// the same folder, created 0600 and moved over the old file, so a failed save leaves the old
// key file whole and a link at the name is replaced, never written through. The folder must
// exist; it is used as it is. Fails with "writing key file" when the file cannot be saved.
// Runs one key derivation: a large fraction of a second on the calling thread.
Result<void> encrypt_key_file(const std::filesystem::path& path, std::string_view key, std::string_view password,
                              const core::SaveFault& fault = {});

// The key saved at `path`, decrypted with `password` taken byte for byte. The error's outermost
// message is one of "reading key file", "base64 decode", "key file too short", "cipher init: …",
// "wrong password or corrupted key file" and "key is not valid UTF-8"; a wrong password and a
// damaged file cannot be told apart. Never writes. No message holds the key, the password or
// the file's content. Any thread; runs one key derivation, also for a wrong password.
Result<std::string> decrypt_key_file(const std::filesystem::path& path, std::string_view password);

// A key or a password held for one call, cleared when it goes, so what the caller read does not
// linger in freed memory.
struct SecretText {
    std::string text;
    SecretText() = default;
    // Takes the text over and clears what the moved-from string still holds.
    explicit SecretText(std::string&& value);
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();
};

}  // namespace quorvane::agent
