#!/usr/bin/env bash
# Builds and runs the command buffer fuzzer with clang's libFuzzer, ASan and UBSan, in its own
# build directory (never part of the default build).
#   tools/fuzz.sh [seconds]     default 60; the corpus is kept in build-fuzz/corpus
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QUORVANE_FUZZ_DIR:-$root/build-fuzz}
seconds=${1:-60}
mkdir -p "$out/corpus"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -I"$root/src")
clang++ "${flags[@]}" \
    "$root/fuzz/command_buffer_fuzz.cpp" \
    "$root/src/host/command_buffer.cpp" "$root/src/host/frame_submit.cpp" \
    "$root/src/core/result.cpp" "$root/src/core/log.cpp" \
    -lfmt -pthread -o "$out/command_buffer_fuzz"
# Seeds: an empty valid buffer and one record of each opcode, so the fuzzer starts past the header.
python3 - "$out/corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
ops = [0x01,0x10,0x11,0x12,0x13,0x14,0x15,0x16,0x17,0x18,0x19,0x20,0x30,0x31,0x32,0x33,
       0x40,0x41,0x42,0x43,0x44,0x50,0x60,0x70]
hdr = struct.pack('<HH', 0x5156, 1)
open(os.path.join(d, 'seed-empty'), 'wb').write(hdr)
body = b''.join(bytes([op]) + bytes(63) for op in ops)
open(os.path.join(d, 'seed-all'), 'wb').write(hdr + body)
nested = b''.join(bytes([op]) + struct.pack('<I', h) + bytes(59) for op, h in
                  [(0x42, 3), (0x40, 0x2711 << 8 | 1), (0x40, 0x2712 << 8 | 2), (0x10, 0), (0x41, 0), (0x10, 0)])
open(os.path.join(d, 'seed-nested'), 'wb').write(hdr + nested)
PY
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/command_buffer_fuzz" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 "$out/corpus"
