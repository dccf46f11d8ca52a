#!/usr/bin/env bash
# Builds and runs one libFuzzer target (clang, ASan, UBSan) in a build folder of its own, never
# part of the default build.
#   tools/fuzz.sh NAME [SECONDS] [OUT]   the target fuzz/parsers/NAME_fuzz.cpp, default 60 s,
#                                        built in OUT (default build-fuzz-parsers); the corpus
#                                        grows in OUT/corpus/NAME, crashes land in OUT/crashes/NAME
#   tools/fuzz.sh --build [OUT]          only build the targets
#   tools/fuzz.sh --list                 the targets' names
# The sound decoder's fuzzer has its own script and build (fuzz/decode_sound.sh).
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

case "${1:-}" in
    --list) parser_targets; exit 0 ;;
    --build) build_parsers "${2:-${QUORVANE_FUZZ_DIR:-$root/build-fuzz-parsers}}"; exit 0 ;;
    '') echo "usage: tools/fuzz.sh NAME [SECONDS] [OUT] | --build [OUT] | --list" >&2; exit 2 ;;
esac

name=$1
seconds=${2:-60}
out=${3:-${QUORVANE_FUZZ_DIR:-$root/build-fuzz-parsers}}
# Absolute: the run goes on in the target's crash folder.
out=$(realpath -m "$out")
if [[ ! -f "$root/fuzz/parsers/${name}_fuzz.cpp" ]]; then
    echo "no fuzz target '$name'; the targets are: $(parser_targets | tr '\n' ' ')" >&2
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
