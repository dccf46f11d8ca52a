#include "host/mod_scaffold.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/fd.h"
#include "host/env_ts.h"
#include "host/mods_folder.h"

namespace quorvane::host {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view error_opening = "Error: ";

using core::Fd;

// The words of a reply after its "Error: ", as an error's message.
Error refusal(ErrorKind kind, std::string_view reply) { return Error(kind, std::string(reply.substr(error_opening.size()))); }

Error link_refusal(std::string_view name) {
    return Error::of(ErrorKind::InvalidInput, "'{}' in the mods folder is a link, not a folder", name);
}

std::vector<Error> write_files_at(int folder_fd, const fs::path& folder) {
    std::vector<Error> failed;
    auto write = [&](std::string_view name, std::string_view text) {
        if (auto saved = core::save_atomic_at(folder_fd, name, core::text_bytes(text), core::Flush::Yes, folder); !saved)
            failed.push_back(std::move(saved).error().context(fmt::format("writing {}", (folder / name).string())));
    };
    write("env.ts", mods_env_ts());
    // Anything standing there, a link included, is the mod's own.
    struct stat st {};
    if (::fstatat(folder_fd, "tsconfig.json", &st, AT_SYMLINK_NOFOLLOW) != 0) write("tsconfig.json", tsconfig_json());
    return failed;
}

// The folder opened as itself: a link in its place is refused rather than followed.
Result<Fd> open_folder(const fs::path& folder, std::string_view name) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    const int err = errno;
    if (err == ELOOP) return link_refusal(name);
    return Error(error_kind_of_errno(err), std::error_code(err, std::generic_category()).message());
}

}  // namespace

bool has_invalid_name_char(std::string_view name) {
    return !std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool is_valid_mod_name(std::string_view name) { return !name.empty() && !has_invalid_name_char(name); }

Result<std::vector<Error>> create_mod(const fs::path& mods_root, std::string_view name) {
    if (!is_valid_mod_name(name)) return refusal(ErrorKind::InvalidInput, mod_name_rule_text);
    if (name == storage_folder_name) return refusal(ErrorKind::InvalidInput, storage_refusal_text);
    const fs::path folder = mods_root / name;
    // A link in the mod's place would take the generated files, and every later write, wherever
    // it points: a mod is a folder of its own.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return link_refusal(name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error(error_kind_of_errno(ec.value()), ec.message());
    Fd folder_fd = TRY(open_folder(folder, name));
    return write_files_at(folder_fd.get(), folder);
}

std::vector<Error> write_mod_files(const fs::path& folder) {
    auto folder_fd = open_folder(folder, folder.filename().string());
    if (!folder_fd) return {std::move(folder_fd).error().context(fmt::format("opening {}", folder.string()))};
    return write_files_at(folder_fd->get(), folder);
}

}  // namespace quorvane::host
