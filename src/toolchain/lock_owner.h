#pragma once
#include <optional>
#include <string>
#include <string_view>

// Names that say who made a file of ours in a repository folder (a lock's twin, an object being
// written): the process, and the boot of the machine and the process namespace it runs in. A
// process id means something only where it was given, so a sweep removes only what a process of
// this machine and namespace left and that has ended. A copy in a container or sandbox, or on
// another machine sharing the folder, has ids this process cannot see; its files are never ours
// to take, nor is a file without such a name.
namespace quorvane::toolchain {

// ".qvown.<where>.<pid>.<counter>", a name this process has not given before; `where` is 16 hex
// digits for this boot and pid namespace, or "unknown" where /proc does not say.
std::string next_owned_name();

// True for the names next_owned_name gives, from any process.
bool is_owned_name(std::string_view name);

enum class Owner {
    Running,     // a process of this machine and namespace that still runs
    Ended,       // a process of this machine and namespace that has ended: what it left is nobody's
    Elsewhere,   // another machine, namespace or boot, or one that could not be told
};

struct OwnerRecord {
    int pid = 0;
    Owner owner = Owner::Elsewhere;
};

// What an owned name says of its maker; none for any other name.
std::optional<OwnerRecord> owner_of(std::string_view name);

}  // namespace quorvane::toolchain
