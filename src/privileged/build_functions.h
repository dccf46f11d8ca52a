#pragma once
#include <cstdint>

#include "privileged/calling.h"

// Building, loading and testing the active mod from the shell's console. Builds run on the build
// threads and report through the job messages; loading and testing read a module the build made.
namespace quorvane::privileged {

// build.compile: starts a build of the entry source and answers "Compiling {mod} ({entry})...";
// an entry ending in ".wasm" is refused, pointing at /load.
int64_t build_compile(PrivilegedCall&, int32_t ptr, int32_t len);
// build.run: as build.compile, for any non-empty entry, and every module built is hot-loaded in
// the frame after the build.
int64_t build_run(PrivilegedCall&, int32_t ptr, int32_t len);
// build.load: the module at the path (inside the active mod) waits for the next frame's
// hot-load, in place of one that waited there: "Mod queued for loading: {}".
int64_t build_load(PrivilegedCall&, int32_t ptr, int32_t len);
// build.test: runs the module at the path headless for `frames` frames (at most 600), typing
// one character of `keys` a frame, and answers the test report.
int64_t build_test(PrivilegedCall&, int32_t path_ptr, int32_t path_len, int32_t frames, int32_t keys_ptr,
                   int32_t keys_len);
// sys.poll_msg: the oldest job message, removed (the empty text when none waits).
int64_t sys_poll_msg(PrivilegedCall&);
// sys.busy_count: the builds waiting or running, and the modules of /run builds waiting for the
// frame that hot-loads them.
int32_t sys_busy_count(PrivilegedCall&);

}  // namespace quorvane::privileged
