#!/usr/bin/env bash
# Builds and runs the sound decoder fuzzer (libFuzzer, ASan, UBSan) in its own build directory,
# never part of the default build. The audio fixtures seed the corpus.
#   fuzz/decode_sound.sh [seconds] [out-dir]    default 60 s in build-fuzz-sound/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${2:-${QUORVANE_FUZZ_DIR:-$root/build-fuzz-sound}}
mkdir -p "$out/corpus"
cp -n "$root"/tests/fixtures/audio/*.{ogg,mp3} "$out/corpus/"
# A WAV seed: 16-bit stereo, two frames.
printf 'RIFF\x2c\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x80\xbb\x00\x00\x00\xee\x02\x00\x04\x00\x10\x00data\x08\x00\x00\x00\x00\x40\x00\xc0\xff\x7f\x00\x80' \
    > "$out/corpus/seed-stereo.wav"
flags=(-std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -ffp-contract=off -I"$root/src")
sources=("$root/fuzz/decode_sound_fuzz.cpp"
         "$root"/src/audio/{sound_decode,wav_reader,vorbis_decode,mp3_decode,resampler}.cpp
         "$root"/src/core/{result,memory_budget,log,log_escape,utf8}.cpp)
# The sources compile side by side, through ccache when it is there (paths hashed relative to
# the checkout, as the main build does): one serial sanitized compile of all of them outlasted
# the test's limit on a busy machine.
compile=(clang++)
if command -v ccache >/dev/null; then
    compile=(env CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 ccache clang++)
fi
mkdir -p "$out/obj"
objects=()
for source in "${sources[@]}"; do
    while (( $(jobs -rp | wc -l) >= ${QUORVANE_FUZZ_JOBS:-6} )); do wait -n; done
    objects+=("$out/obj/$(basename "$source" .cpp).o")
    "${compile[@]}" "${flags[@]}" -c "$source" -o "${objects[-1]}" &
done
# Each compile's own status, so a failed one stops the script here.
for pid in $(jobs -p); do wait "$pid"; done
clang++ "${flags[@]}" "${objects[@]}" -lfmt $(pkg-config --libs vorbisfile libmpg123) -o "$out/decode_sound_fuzz"
# Inputs up to 64 KiB: enough for several MP3 frames and Ogg pages. A header that claims more
# audio than it carries is refused before anything is allocated; the most a small input can
# grow to is the PCM budget after resampling (256 MiB), below the RSS limit.
cd "$out"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/decode_sound_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 "$out/corpus"
