#!/usr/bin/env bash
# Builds and runs one libFuzzer target (clang, ASan, UBSan) in a build folder of its own, never
# part of the default build.
#   tools/fuzz.sh NAME [SECONDS] [OUT]   a parser target fuzz/parsers/NAME_fuzz.cpp, default 60 s,
#                                        built in OUT (default build-fuzz-parsers); the corpus
#                                        grows in OUT/corpus/NAME, crashes land in OUT/crashes/NAME
#   tools/fuzz.sh --build [OUT]          only build the parser targets
#   tools/fuzz.sh --list                 the parser targets' names
#   tools/fuzz.sh command_buffer [SECONDS]  or  tools/fuzz.sh [SECONDS]   the command buffer fuzzer
# The image, sound and module reader fuzzers have their own scripts and build (fuzz/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

parser_targets() {
    for source in "$root"/fuzz/parsers/*_fuzz.cpp; do
        basename "$source" _fuzz.cpp
    done
}

build_parsers() {
    local out=$1
    mkdir -p "$out"
    if [[ ! -f "$out/build.ninja" ]]; then
        cmake -S "$root/fuzz/parsers" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    fi
    cmake --build "$out" -j "${QUORVANE_FUZZ_JOBS:-6}"
}

command_buffer() {
    local out=${QUORVANE_FUZZ_DIR:-$root/build-fuzz}
    local seconds=$1
    mkdir -p "$out/corpus"
    local flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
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
}

case "${1:-}" in
    --list) parser_targets; exit 0 ;;
    --build) build_parsers "${2:-${QUORVANE_FUZZ_DIR:-$root/build-fuzz-parsers}}"; exit 0 ;;
    command_buffer) command_buffer "${2:-60}"; exit 0 ;;
    ''|[0-9]*) command_buffer "${1:-60}"; exit 0 ;;
esac

name=$1
seconds=${2:-60}
out=${3:-${QUORVANE_FUZZ_DIR:-$root/build-fuzz-parsers}}
# Absolute: the run goes on in the target's crash folder.
out=$(realpath -m "$out")
if [[ ! -f "$root/fuzz/parsers/${name}_fuzz.cpp" ]]; then
    echo "no fuzz target '$name'; the targets are: command_buffer $(parser_targets | tr '\n' ' ')" >&2
    exit 2
fi
build_parsers "$out" >/dev/null
mkdir -p "$out/corpus/$name" "$out/crashes/$name"
read -r -a options < "$out/$name.options"
# Runs in its crash folder, so crash-*, timeout-* and oom-* files land there, one folder per target.
cd "$out/crashes/$name"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "$out/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "${options[@]}" \
    "$out/corpus/$name" "$out/seeds/$name"
