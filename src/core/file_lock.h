#pragma once
#include <chrono>

#include "core/result.h"

// Advisory whole-file locks between open files (flock). Two descriptors from separate opens
// exclude each other, in one process or in two, across process namespaces too; a lock goes when
// the last descriptor of its open file closes, so a process that was killed holds none. Copies of
// one open file (dup, fork) share one lock, and asking again on the same file converts it.
namespace quorvane::core {

enum class FileLock { Shared, Exclusive };

// Takes the lock on `fd` unless another open file holds a conflicting one: true when taken,
// false when held elsewhere.
Result<bool> try_lock_file(int fd, FileLock);

// As try_lock_file, trying again until `limit` has passed: false when it is held still then.
Result<bool> lock_file_within(int fd, FileLock, std::chrono::milliseconds limit);

void unlock_file(int fd);

}  // namespace quorvane::core
