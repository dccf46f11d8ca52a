#pragma once
#include <dirent.h>

#include "core/owned.h"

namespace quorvane::core {

// A file descriptor we own: closed when it goes, -1 when empty.
void close_fd(int fd);
using Fd = Owned<int, close_fd, -1>;

// An open directory stream we own.
void close_dir(DIR* dir);
using Dir = Owned<DIR*, close_dir>;

}  // namespace quorvane::core
