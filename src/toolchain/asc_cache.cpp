#include "toolchain/asc_cache.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <memory>
#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/utf8.h"

namespace quorvane::toolchain {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "runtime::compiler";
constexpr std::string_view cache_file_name = ".asc-cache";
// Links may form loops; a project is never this deep.
constexpr int max_source_depth = 64;
// `.asc-cache` is a digest and a list of paths; a bigger one is not ours.
constexpr std::uintmax_t max_cache_file_bytes = 16u << 20;
constexpr size_t hash_chunk_bytes = 64 * 1024;

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr); }
    void add(std::string_view bytes) { EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size()); }
    void add_zero() { add(std::string_view("\0", 1)); }
    // Adds the file's bytes; false when it cannot be read whole.
    bool add_file(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return false;
        std::string chunk(hash_chunk_bytes, '\0');
        while (in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            add(std::string_view(chunk.data(), static_cast<size_t>(in.gcount())));
        }
        return in.eof();
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx.get(), digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out.push_back(digits[digest[i] >> 4]);
            out.push_back(digits[digest[i] & 15]);
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestFree> m_ctx;
};

void collect(const fs::path& folder, std::vector<fs::path>& list, int depth) {
    if (depth > max_source_depth) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        std::error_code type_ec;
        const bool is_dir = fs::is_directory(path, type_ec);  // follows links
        if (is_dir) {
            if (name == "build" || name == "node_modules" || name.starts_with(".")) continue;
            collect(path, list, depth + 1);
        } else if (path.extension() == ".ts") {
            list.push_back(path);
        }
    }
}

std::string path_text(const fs::path& path) { return core::sanitize_utf8(path.string()); }

std::optional<std::string> file_sha256(const fs::path& file) {
    Sha256 hash;
    if (!hash.add_file(file)) return std::nullopt;
    return hash.hex();
}

// Folds the compiler's inputs into the state digest; the inputs are sorted by path so their
// order of reading does not matter.
std::string final_digest(const std::string& state, std::vector<CompilerInput> inputs) {
    std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    Sha256 hash;
    hash.add(state);
    hash.add_zero();
    for (const auto& input : inputs) {
        hash.add(input.path);
        hash.add_zero();
        hash.add(input.sha256 ? std::string_view(*input.sha256) : std::string_view("absent"));
        hash.add_zero();
    }
    return hash.hex();
}

// The input as it is on disk now: none when it exists but cannot be read.
std::optional<CompilerInput> current_input(const std::string& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return CompilerInput{path, std::nullopt};
    if (ec) return std::nullopt;
    auto digest = file_sha256(path);
    if (!digest) return std::nullopt;
    return CompilerInput{path, std::move(digest)};
}

std::optional<std::string> read_small(const fs::path& file, std::uintmax_t limit) {
    auto text = core::read_regular_file(file, limit);
    if (!text.ok()) return std::nullopt;
    return std::move(text).value();
}

}  // namespace

void collect_ts_sources(const fs::path& folder, std::vector<fs::path>& list) { collect(folder, list, 0); }

std::optional<std::string> hash_sources(const fs::path& folder) {
    std::vector<fs::path> sources;
    collect_ts_sources(folder, sources);
    std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.compare(b) < 0; });
    Sha256 hash;
    for (const auto& file : sources) {
        hash.add(path_text(file));
        hash.add_zero();
        if (!hash.add_file(file)) return std::nullopt;
        hash.add_zero();
    }
    return hash.hex();
}

std::optional<std::string> hash_build_state(const fs::path& folder, const BuildInputs& inputs) {
    const auto sources = hash_sources(folder);
    if (!sources) return std::nullopt;
    Sha256 hash;
    hash.add(*sources);
    hash.add_zero();
    for (const auto& arg : inputs.args) {
        hash.add(arg);
        hash.add_zero();
    }
    hash.add(std::string_view("\0package\0", 9));
    if (inputs.package_json && !hash.add_file(*inputs.package_json)) return std::nullopt;
    hash.add(std::string_view("\0compiler\0", 10));
    if (!hash.add_file(inputs.compiler)) return std::nullopt;
    return hash.hex();
}

bool check_asc_cache(const fs::path& folder, const fs::path& output, const std::string& state) {
    std::error_code ec;
    if (!fs::exists(output, ec) || ec) return false;
    const auto text = read_small(folder / cache_file_name, max_cache_file_bytes);
    if (!text) return false;
    const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const auto stored = doc.find("source_hash");
    if (stored == doc.end() || !stored->is_string()) return false;
    std::vector<CompilerInput> inputs;
    if (const auto listed = doc.find("inputs"); listed != doc.end()) {
        if (!listed->is_array() || listed->size() > max_cached_inputs) return false;
        for (const auto& entry : *listed) {
            if (!entry.is_string()) return false;
            auto input = current_input(entry.get<std::string>());
            if (!input) return false;
            inputs.push_back(std::move(*input));
        }
    }
    if (final_digest(state, std::move(inputs)) != stored->get_ref<const std::string&>()) return false;
    log::info(log_target, "cache hit for {} — skipping compilation", folder.string());
    return true;
}

void write_asc_cache(const fs::path& folder, const std::string& state, const std::vector<CompilerInput>& inputs) {
    if (inputs.size() > max_cached_inputs) return;
    nlohmann::json listed = nlohmann::json::array();
    std::vector<CompilerInput> unique;
    std::set<std::string> seen;
    for (const auto& input : inputs) {
        if (!seen.insert(input.path).second) continue;
        listed.push_back(input.path);
        unique.push_back(input);
    }
    const nlohmann::json doc = {{"source_hash", final_digest(state, std::move(unique))}, {"inputs", std::move(listed)}};
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto saved = core::save_atomic(folder / cache_file_name,
                                   std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!saved.ok()) log::debug(log_target, "build cache of {} not written: {}", folder.string(), saved.error());
}

}  // namespace quorvane::toolchain
