#!/usr/bin/env bash
# Builds and runs the image decoder fuzzer (libFuzzer, ASan, UBSan) in its own build directory,
# never part of the default build. The texture fixtures seed the corpus.
#   fuzz/decode_image.sh [seconds]     default 60; the corpus is kept in build-fuzz-images/corpus
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QUORVANE_FUZZ_DIR:-$root/build-fuzz-images}
seconds=${1:-60}
mkdir -p "$out/corpus"
cp -n "$root"/tests/fixtures/textures/*.{png,jpg,gif} "$out/corpus/"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -I"$root/src")
clang++ "${flags[@]}" \
    "$root/fuzz/decode_image_fuzz.cpp" "$root/src/host/image_decode.cpp" "$root/src/core/result.cpp" \
    -lfmt -lpng16 -ljpeg -lgif $(pkg-config --libs libjxl) -o "$out/decode_image_fuzz"
# Inputs are capped at 64 KiB; the decoder's own limits bound what a header can ask for, which
# stays below the RSS limit.
cd "$out"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/decode_image_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2560 "$out/corpus"
