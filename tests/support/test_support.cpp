#include "support/test_support.h"

#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace quorvane::test {

TempDir::TempDir() {
    std::random_device rd;
    auto base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / fmt::format("quorvane-test-{}-{:08x}", getpid(), rd());
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

fs::path fixture(std::string_view relative) { return fs::path(QUORVANE_FIXTURES_BIN) / relative; }
fs::path fixture_source(std::string_view relative) { return fs::path(QUORVANE_FIXTURES_SRC) / relative; }
fs::path build_dir() { return fs::path(QUORVANE_BINARY_DIR); }

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<uint8_t> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

LogCapture::LogCapture() {
    m_id = log::add_sink([this](const log::Record& r) {
        std::string line = fmt::format("{} {} {}", log::level_name(r.level), r.target, r.message);
        std::lock_guard lock(m_mutex);
        m_messages.emplace_back(r.message);
        m_lines.push_back(std::move(line));
    });
}

LogCapture::~LogCapture() { log::remove_sink(m_id); }

size_t LogCapture::count(std::string_view fragment) const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& message : m_messages) n += message.find(fragment) != std::string::npos;
    return n;
}

size_t LogCapture::count_exact(std::string_view text) const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& message : m_messages) n += message == text;
    return n;
}

std::string LogCapture::all() const {
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const auto& message : m_messages) out += message + "\n";
    return out;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::matching(std::string_view fragment) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
        if (line.find(fragment) != std::string::npos) out.push_back(line);
    return out;
}

void write_text(const fs::path& file, std::string_view text) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace quorvane::test
