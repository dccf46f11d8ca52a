#include "toolchain/lock_owner.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>

#include "core/fd.h"
#include "core/subprocess.h"
#include "core/utf8.h"

namespace quorvane::toolchain {
namespace {

constexpr std::string_view owned_prefix = ".qvown.";
constexpr std::string_view unknown_place = "unknown";
constexpr size_t place_digits = 16;
constexpr size_t max_boot_id_bytes = 256;

std::atomic<uint64_t> g_owned_counter{0};

// This boot of this machine and this process's pid namespace, hashed to a short name. The boot
// id changes with every start of the kernel, so a process id from before a reboot never passes
// for a live one; the namespace's device and inode tell containers on one kernel apart.
std::string compute_place() {
    // A /proc file tells no size: it is read until it ends.
    char boot[max_boot_id_bytes];
    ssize_t got = 0;
    {
        const core::Fd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
        if (fd) got = ::read(fd.get(), boot, sizeof boot);
    }
    struct stat ns {};
    if (got <= 0 || ::stat("/proc/self/ns/pid", &ns) != 0) return std::string(unknown_place);
    const std::string_view boot_id = core::trim_unicode(std::string_view(boot, static_cast<size_t>(got)));
    if (boot_id.empty()) return std::string(unknown_place);
    const std::string identity = fmt::format("{}\n{}:{}", boot_id, static_cast<uint64_t>(ns.st_dev),
                                             static_cast<uint64_t>(ns.st_ino));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
    std::string out;
    for (size_t i = 0; i < place_digits / 2; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

const std::string& this_place() {
    static const std::string place = compute_place();
    return place;
}

bool is_hex_place(std::string_view text) {
    if (text == unknown_place) return true;
    if (text.size() != place_digits) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_number(std::string_view text) {
    return !text.empty() && text.size() <= 20 &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

struct Parsed {
    std::string_view place;
    int pid = 0;
};

std::optional<Parsed> parse(std::string_view name) {
    if (!name.starts_with(owned_prefix)) return std::nullopt;
    std::string_view rest = name.substr(owned_prefix.size());
    const size_t first = rest.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view place = rest.substr(0, first);
    rest = rest.substr(first + 1);
    const size_t second = rest.find('.');
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = rest.substr(0, second);
    const std::string_view counter = rest.substr(second + 1);
    if (!is_hex_place(place) || !is_number(pid_text) || !is_number(counter)) return std::nullopt;
    int pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
    return Parsed{place, pid};
}

}  // namespace

std::string next_owned_name() {
    const uint64_t counter = g_owned_counter.fetch_add(1, std::memory_order_relaxed);
    return fmt::format("{}{}.{}.{}", owned_prefix, this_place(), ::getpid(), counter);
}

bool is_owned_name(std::string_view name) { return parse(name).has_value(); }

std::optional<OwnerRecord> owner_of(std::string_view name) {
    const auto parsed = parse(name);
    if (!parsed) return std::nullopt;
    OwnerRecord record{parsed->pid, Owner::Elsewhere};
    // An unknown place is nobody's to judge, this process's own included.
    if (parsed->place == unknown_place || parsed->place != this_place()) return record;
    const bool ended = parsed->pid != ::getpid() && core::process_has_ended(parsed->pid);
    record.owner = ended ? Owner::Ended : Owner::Running;
    return record;
}

}  // namespace quorvane::toolchain
