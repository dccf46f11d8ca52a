#include "platform/port_holder.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

// The state column's value for a listening socket.
constexpr std::string_view listening_state = "0A";
// A process's open files are looked at up to this many; a search of the whole machine stays short.
constexpr size_t max_open_files_looked_at = 1 << 16;

// The inodes of the sockets listening on `port` in one of the kernel's tables: lines of
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode …", the
// address in hexadecimal as ADDRESS:PORT.
void listening_inodes(const char* table, uint16_t port, std::set<std::string>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state != listening_state) continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned value = 0;
        const char* begin = local.data() + colon + 1;
        const char* end = local.data() + local.size();
        if (std::from_chars(begin, end, value, 16).ptr != end || value != port) continue;
        if (inode != "0") inodes.insert("socket:[" + inode + "]");
    }
}

// The file name of the program's first argument: a program's threads may rename themselves
// (its "comm" then reads "main"), while its command line keeps what was started.
std::string program_name(const fs::path& process) {
    std::ifstream in(process / "cmdline");
    std::string first;
    std::getline(in, first, '\0');
    if (first.empty()) {
        std::ifstream comm(process / "comm");
        std::getline(comm, first);
        return first;
    }
    return fs::path(first).filename().string();
}

}  // namespace

std::optional<PortHolder> tcp_port_holder(uint16_t port) {
    std::set<std::string> sockets;
    listening_inodes("/proc/net/tcp", port, sockets);
    listening_inodes("/proc/net/tcp6", port, sockets);
    if (sockets.empty()) return std::nullopt;
    size_t looked_at = 0;
    std::error_code ec;
    for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
        const std::string pid_text = process->path().filename().string();
        int pid = 0;
        const char* last = pid_text.data() + pid_text.size();
        if (std::from_chars(pid_text.data(), last, pid).ptr != last || pid <= 0) continue;
        std::error_code fd_ec;
        for (fs::directory_iterator fd(process->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
            if (++looked_at > max_open_files_looked_at) return std::nullopt;
            std::error_code link_ec;
            const fs::path target = fs::read_symlink(fd->path(), link_ec);
            if (!link_ec && sockets.count(target.string())) return PortHolder{pid, program_name(process->path())};
        }
    }
    return std::nullopt;
}

}  // namespace quorvane::platform
