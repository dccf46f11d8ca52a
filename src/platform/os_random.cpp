#include "platform/os_random.h"

#include <sys/random.h>

#include <cerrno>

namespace quorvane::platform {

bool fill_os_random(std::span<uint8_t> out) {
    size_t done = 0;
    // Requests above 256 bytes may come back short when a signal arrives; ask again for the rest.
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

}  // namespace quorvane::platform
