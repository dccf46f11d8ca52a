#include "agent/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/base64.h"
#include "keyfile_script.h"
#include "support/test_support.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

std::string as_text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The decoded bytes of a key file.
std::vector<uint8_t> decoded(const fs::path& file) {
    auto bytes = core::base64_decode(test::read_text(file));
    EXPECT_TRUE(bytes.ok()) << bytes.error().to_string();
    return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

void write_decoded(const fs::path& file, std::span<const uint8_t> bytes) {
    test::write_text(file, core::base64_encode(bytes));
}

// A file's content and its modification and change times: what the reader must never touch.
struct FileState {
    std::string content;
    timespec mtime{}, ctime{};
    bool operator==(const FileState& o) const {
        return content == o.content && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};
FileState state_of(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return {};
    FileState out{S_ISREG(st.st_mode) ? test::read_text(file) : std::string(), st.st_mtim, st.st_ctim};
    return out;
}

// What the error says, outer to inner, must never hold the secrets.
void expect_no_secret(const Error& error, std::string_view key, std::string_view password) {
    const std::string text = error.to_string();
    if (!key.empty()) {
        EXPECT_EQ(text.find(key), std::string::npos) << text;
    }
    if (!password.empty()) {
        EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
}

// Keys and passwords the two implementations trade, in both directions.
TEST(KeyFileInterop, FilesOfEitherWriterOpenWithTheOtherReader) {
    struct Case { std::string_view name, key, password; };
    const Case cases[] = {
        {"a 40-byte key", "sk-ant-api03-0123456789abcdefghijklmnopq", "correct horse"},
        {"an empty key", "", "pw"},
        {"non-ASCII", "clé-ключ-\xF0\x9F\x94\x91", "m\xC3\xB6t de passe \xE2\x82\xAC"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path theirs = dir.path() / "theirs.enc";
        test::script_write_key_file(theirs, c.key, c.password);
        auto key = decrypt_key_file(theirs, c.password);
        ASSERT_TRUE(key.ok()) << key.error().to_string();
        EXPECT_EQ(*key, c.key);

        const fs::path ours = dir.path() / "ours.enc";
        ASSERT_OK(encrypt_key_file(ours, c.key, c.password));
        auto read_back = test::script_read_key_file(ours, c.password);
        ASSERT_TRUE(read_back.ok()) << read_back.error().to_string();
        EXPECT_EQ(*read_back, c.key);
    }
}

class DecryptKeyFile : public ::testing::Test {
protected:
    static constexpr std::string_view key = "sk-abc";  // 50 decoded bytes
    static constexpr std::string_view password = "hunter2";

    void SetUp() override {
        ASSERT_OK(encrypt_key_file(good(), key, password));
        ASSERT_EQ(decoded(good()).size(), 50u);
    }
    fs::path good() const { return m_dir.path() / ".api_key.enc"; }
    fs::path file(std::string_view name) const { return m_dir.path() / name; }

    // The reader's outermost message for `path`, checking on the way that it left the file alone
    // and said nothing of the secrets.
    std::string failure(const fs::path& path, std::string_view with_password = password) {
        const FileState before = state_of(path);
        auto result = decrypt_key_file(path, with_password);
        EXPECT_TRUE(state_of(path) == before) << path << " changed";
        if (result.ok()) return "unlocked: " + *result;
        expect_no_secret(result.error(), key, with_password);
        return result.error().message();
    }

    test::TempDir m_dir;
};

TEST_F(DecryptKeyFile, ReadsWhatTheWriterWroteAndRefusesAnythingElse) {
    const std::string text = test::read_text(good());
    std::vector<uint8_t> bytes = decoded(good());
    struct Case { std::string_view name; std::string content; std::string_view password; std::string expected; };
    const Case cases[] = {
        {"as written", text, password, "unlocked: sk-abc"},
        {"an empty file", "", password, "key file too short"},
        {"line breaks and blanks around", "\n \r\n\t" + text + " \n\n", password, "unlocked: sk-abc"},
        {"not UTF-8", text + "\xFF", password, "reading key file"},
        {"a line break inside", text.substr(0, 20) + "\n" + text.substr(20), password, "base64 decode"},
        {"a blank inside", text.substr(0, 20) + " " + text.substr(20), password, "base64 decode"},
        {"URL-safe alphabet", "-_-_" + text.substr(4), password, "base64 decode"},
        {"padding dropped", text.substr(0, text.size() - 1), password, "base64 decode"},
        {"28 bytes", core::base64_encode(std::span(bytes).first(28)), password, "key file too short"},
        {"30 bytes", core::base64_encode(std::span(bytes).first(30)), password, "wrong password or corrupted key file"},
        {"43 bytes", core::base64_encode(std::span(bytes).first(43)), password, "wrong password or corrupted key file"},
        {"the password with a trailing blank", text, "hunter2 ", "wrong password or corrupted key file"},
        {"the password trimmed", text, "hunter", "wrong password or corrupted key file"},
        {"an empty password", text, "", "wrong password or corrupted key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = file("case.enc");
        test::write_text(path, c.content);
        EXPECT_EQ(failure(path, c.password), c.expected);
    }
}

// Salt, nonce, ciphertext or tag: any byte changed is the wrong-password answer. The cases run
// on a few threads, each paying its own derivation.
TEST_F(DecryptKeyFile, EverySingleFlippedByteIsRefusedAsAWrongPassword) {
    const std::vector<uint8_t> bytes = decoded(good());
    std::vector<fs::path> files;
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::vector<uint8_t> flipped = bytes;
        flipped[at] ^= 0x01;
        files.push_back(file(fmt::format("flip{}.enc", at)));
        write_decoded(files.back(), flipped);
    }
    std::vector<FileState> before;
    for (const auto& path : files) before.push_back(state_of(path));
    constexpr size_t threads = 4;
    std::vector<std::future<std::vector<std::string>>> parts;
    for (size_t t = 0; t < threads; ++t)
        parts.push_back(std::async(std::launch::async, [&files, t] {
            std::vector<std::string> out;
            for (size_t at = t; at < files.size(); at += threads) {
                auto result = decrypt_key_file(files[at], password);
                out.push_back(result.ok() ? "unlocked" : result.error().message());
            }
            return out;
        }));
    std::vector<std::string> messages(files.size());
    for (size_t t = 0; t < threads; ++t) {
        auto part = parts[t].get();
        for (size_t i = 0; i < part.size(); ++i) messages[t + i * threads] = part[i];
    }
    for (size_t at = 0; at < files.size(); ++at) {
        SCOPED_TRACE(fmt::format("byte {}", at));
        EXPECT_EQ(messages[at], "wrong password or corrupted key file");
        EXPECT_TRUE(state_of(files[at]) == before[at]);
    }
}

TEST_F(DecryptKeyFile, AnEmptyKeyUnlocksToTheEmptyText) {
    ASSERT_OK(encrypt_key_file(file("empty.enc"), "", password));
    EXPECT_EQ(decoded(file("empty.enc")).size(), 44u);
    EXPECT_EQ(failure(file("empty.enc")), "unlocked: ");
}

TEST_F(DecryptKeyFile, APlaintextThatIsNotUtf8IsRefused) {
    test::script_write_key_file(file("ff.enc"), "\xFF\xFE", password);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(failure(file("ff.enc")), "key is not valid UTF-8");
}

TEST_F(DecryptKeyFile, WhatIsNotAReadableKeyFileIsAReadingError) {
    fs::create_directory(file("folder.enc"));
    test::write_text(file("big.enc"), std::string(max_key_file_bytes + 1, 'A'));
    ASSERT_EQ(::mkfifo(file("fifo.enc").c_str(), 0600), 0);
    fs::create_symlink(good(), file("link.enc"));
    struct Case { std::string_view name; std::string expected; };
    const Case cases[] = {{"missing.enc", "reading key file"}, {"folder.enc", "reading key file"},
                          {"big.enc", "reading key file"}, {"fifo.enc", "reading key file"},
                          {"link.enc", "unlocked: sk-abc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run aside, so that a reader stalled on the FIFO fails the test instead of hanging it;
        // a writer opening the FIFO then lets it go.
        auto pending = std::async(std::launch::async, [this, &c] { return failure(file(c.name)); });
        if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "decrypt_key_file on " << c.name << " still blocked";
            int fd = ::open(file("fifo.enc").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        EXPECT_EQ(pending.get(), c.expected);
    }
}

TEST(EncryptKeyFile, AKeyOfNBytesIsFortyFourPlusNDecodedBytesInOneLineOfBase64) {
    test::TempDir dir;
    for (size_t n : {0, 1, 2, 3, 40}) {
        SCOPED_TRACE(n);
        const fs::path path = dir.path() / ".openai_key.enc";
        ASSERT_OK(encrypt_key_file(path, std::string(n, 'k'), "pw"));
        const std::string text = test::read_text(path);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(decoded(path).size(), 44 + n);
        EXPECT_EQ(test::mode_of(path), 0600u);
    }
}

TEST(EncryptKeyFile, TwoSavesOfOneKeyDifferAndTheSecondReplacesAnOpenFileAs0600) {
    test::TempDir dir;
    const fs::path path = dir.path() / ".api_key.enc";
    test::write_text(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_OK(encrypt_key_file(path, "sk-same", "pw"));
    EXPECT_EQ(test::mode_of(path), 0600u);
    const std::string first = test::read_text(path);
    ASSERT_OK(encrypt_key_file(path, "sk-same", "pw"));
    const std::string second = test::read_text(path);
    EXPECT_NE(first, second);
    // Salt and nonce both new.
    EXPECT_NE(as_text(decoded(path)).substr(0, 16), as_text(*core::base64_decode(first)).substr(0, 16));
    EXPECT_NE(as_text(decoded(path)).substr(16, 12), as_text(*core::base64_decode(first)).substr(16, 12));
    EXPECT_EQ(decrypt_key_file(path, "pw").value_or("failed"), "sk-same");
}

TEST(EncryptKeyFile, AFailureAtAnyStepKeepsTheOldFileAndLeavesNoStagingFile) {
    test::TempDir dir;
    const fs::path path = dir.path() / ".gemini_key.enc";
    ASSERT_OK(encrypt_key_file(path, "sk-old", "pw"));
    const std::string old = test::read_text(path);
    for (auto step : {core::SaveStep::Reserve, core::SaveStep::Permissions, core::SaveStep::Write,
                      core::SaveStep::Sync, core::SaveStep::Rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        auto fault = [step](core::SaveStep at, const fs::path&) -> Result<void> {
            if (at == step) return Error::msg("injected");
            return ok();
        };
        auto saved = encrypt_key_file(path, "sk-new", "pw", fault);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message(), "writing key file");
        EXPECT_EQ(test::read_text(path), old);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{".gemini_key.enc"});
    }
    EXPECT_EQ(decrypt_key_file(path, "pw").value_or("failed"), "sk-old");
}

TEST(EncryptKeyFile, ALinkAtTheNameIsReplacedAndItsTargetLeftAlone) {
    test::TempDir dir;
    const fs::path target = dir.path() / "elsewhere";
    test::write_text(target, "not a key file");
    const fs::path path = dir.path() / ".api_key.enc";
    fs::create_symlink(target, path);
    ASSERT_OK(encrypt_key_file(path, "sk-linked", "pw"));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_EQ(test::read_text(target), "not a key file");
    EXPECT_EQ(decrypt_key_file(path, "pw").value_or("failed"), "sk-linked");
}

TEST(EncryptKeyFile, AMissingFolderOrAKeyTooLongToReadBackIsAnErrorAndWritesNothing) {
    test::TempDir dir;
    auto missing = encrypt_key_file(dir.path() / "gone" / ".api_key.enc", "sk-x", "pw");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "writing key file");
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
    const std::string long_key(max_key_file_bytes, 'k');
    auto too_long = encrypt_key_file(dir.path() / ".api_key.enc", long_key, "pw");
    ASSERT_FALSE(too_long.ok());
    expect_no_secret(too_long.error(), long_key, "pw");
    EXPECT_FALSE(fs::exists(dir.path() / ".api_key.enc"));
}

// The longest key the writer takes still comes back through the reader's size cap.
TEST(EncryptKeyFile, TheLongestKeyReadsBack) {
    test::TempDir dir;
    const fs::path path = dir.path() / ".api_key.enc";
    std::string key(max_key_file_bytes / 4 * 3 - key_file_overhead_bytes, 'k');
    ASSERT_OK(encrypt_key_file(path, key, "pw"));
    EXPECT_EQ(decrypt_key_file(path, "pw").value_or("failed"), key);
    key += 'k';
    EXPECT_FALSE(encrypt_key_file(path, key, "pw").ok());
}

}  // namespace
}  // namespace quorvane::agent
