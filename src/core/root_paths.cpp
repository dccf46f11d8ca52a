#include "core/root_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorvane::core {
namespace fs = std::filesystem;

namespace {

Result<fs::path> current_folder() {
    std::vector<char> buffer(PATH_MAX);
    if (::getcwd(buffer.data(), buffer.size()) == nullptr)
        return Error::from_errno(errno, "reading the working directory");
    return fs::path(buffer.data());
}

Result<fs::path> real_path(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return Error::from_errno(errno, fmt::format("resolving {}", path.string()));
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace

Result<fs::path> canonicalize_lenient(const fs::path& path) {
    fs::path absolute = path;
    if (path.is_relative()) absolute = TRY(current_folder()) / path;

    // The longest leading part that exists, each test not following a final link; the missing
    // names below it, innermost first.
    std::vector<fs::path> missing;
    fs::path existing = absolute;
    while (true) {
        struct stat st {};
        if (::lstat(existing.c_str(), &st) == 0) break;
        const int err = errno;
        if (err != ENOENT) return Error::from_errno(err, fmt::format("reading metadata of {}", existing.string()));
        fs::path parent = existing.parent_path();
        if (parent == existing || parent.empty())
            return Error::from_errno(err, fmt::format("reading metadata of {}", existing.string()));
        // A trailing separator names no entry of its own.
        if (!existing.filename().empty()) missing.push_back(existing.filename());
        existing = std::move(parent);
    }
    fs::path out = TRY(real_path(existing));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
    return out;
}

bool has_parent_component(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

bool lies_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;   // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
        ++p;
    }
    return true;
}

namespace {
constexpr std::string_view escape_refusal = "path escapes mods directory: ";
}  // namespace

Result<fs::path> resolve_within_root(const fs::path& root, std::string_view relative) {
    const fs::path canonical_root = TRY(canonicalize_lenient(root));
    const fs::path candidate =
        relative.empty() ? canonical_root : TRY(canonicalize_lenient(canonical_root / fs::path(std::string(relative))));
    bool inside = lies_within(candidate, canonical_root);
    // The resolved part never holds "..", so one here comes from the missing tail: once its
    // folders are created it would climb out of the root.
    for (auto it = candidate.begin(); inside && it != candidate.end(); ++it)
        if (*it == "..") inside = false;
    if (!inside) return Error::of(ErrorKind::PermissionDenied, "{}{}", escape_refusal, relative);
    return candidate;
}

std::string refusal_without_root(const Error& refusal, std::string_view relative) {
    const std::string& cause = refusal.root_cause();
    const bool of_form = refusal.kind() == ErrorKind::InvalidInput && refusal.chain().size() == 1;
    if (of_form || (refusal.kind() == ErrorKind::PermissionDenied && cause.starts_with(escape_refusal))) return cause;
    // A system error reads "<what was done to which path>: <reason>".
    const size_t colon = cause.rfind(": ");
    return fmt::format("{}: {}", relative, colon == std::string::npos ? std::string_view(cause)
                                                                      : std::string_view(cause).substr(colon + 2));
}

}  // namespace quorvane::core
