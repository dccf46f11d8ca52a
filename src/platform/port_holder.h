#pragma once
#include <cstdint>
#include <optional>
#include <string>

// Who listens on a TCP port of this machine, so that a service that cannot bind its port can
// name the program in its way (another copy serving the same folder, most often).
namespace quorvane::platform {

struct PortHolder {
    int pid = 0;
    std::string name;  // the program's short name, as the system lists it
};

// The process listening on `port` on any local address, found through the system's socket
// tables and the open files of the processes this one may look at; none when it cannot be seen
// (another user's, or another process namespace's).
std::optional<PortHolder> tcp_port_holder(uint16_t port);

}  // namespace quorvane::platform
