/*
 * Closes descriptors and directory streams for their owners, dropping the result.
 */
#include "core/fd.h"

#include <unistd.h>

namespace quorvane::core {

void close_fd(int fd) { ::close(fd); }

void close_dir(DIR* dir) { ::closedir(dir); }

}  // namespace quorvane::core
