#pragma once
// Whether a process a test started (or its program started) is still about.
#include <unistd.h>

#include <fstream>
#include <string>

namespace quorvane::test {

// True once process `pid` has ended: it is gone, or it is a zombie that is not ours to reap (one
// that belongs to us means we never reaped it, and counts as left behind).
inline bool process_ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    // "pid (comm) state ppid …": the name may hold blanks and parentheses, so read after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) return true;
    const char state = line[close + 2];
    const int parent = std::atoi(line.c_str() + close + 4);
    return (state == 'Z' || state == 'X') && parent != ::getpid();
}

}  // namespace quorvane::test
