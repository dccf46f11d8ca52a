#!/usr/bin/env bash
# Start-up to the first headless frame and out again, against the reference program that only
# starts V8, compiles the same two modules and draws one frame with Dawn (raw_startup).
# Both run from a copy of the install folder, interleaved A B A B so both see the same machine;
# prints the medians, their ratio and the peak RSS of each.
#
#   bench/startup.sh [build folder, default build] [rounds, default 7 (at least 5)]
set -euo pipefail

build=${1:-build}
rounds=${2:-7}
if (( rounds < 5 )); then
    echo "startup.sh: at least 5 rounds, got $rounds" >&2
    exit 2
fi
for f in quorvane libwebgpu_wrapper.so quorvane.wasm quorvane.toml mods/cards/build/cards.wasm raw_startup; do
    if [[ ! -e "$build/$f" ]]; then
        echo "startup.sh: $build/$f is missing; build the quorvane and raw_startup targets first" >&2
        exit 2
    fi
done
if [[ ! -x /usr/bin/time ]]; then
    echo "startup.sh: /usr/bin/time is missing (apt-get install time)" >&2
    exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
install="$work/install"
mkdir -p "$install"
# What the executable finds beside itself: the GPU library, the shell module, the settings, the
# mods, and the compiler launchers and the SVG glyph helper when the build has them.
cp "$build/quorvane" "$build/libwebgpu_wrapper.so" "$build/quorvane.wasm" "$build/quorvane.toml" "$install/"
cp -r "$build/mods" "$install/"
for extra in asc asc-daemon quorvane-svg-glyphs; do
    if [[ -e "$build/$extra" ]]; then cp -r "$build/$extra" "$install/"; fi
done
cp "$build/raw_startup" "$install/"

# run NAME STDIN COMMAND...: pipes STDIN (printf format) into COMMAND, run in the install copy,
# and appends "microseconds peak_rss_kib" to $work/NAME.
run() {
    local name=$1 input=$2
    shift 2
    local start end
    start=$(date +%s%N)
    # shellcheck disable=SC2059
    if ! printf "$input" | (cd "$install" && /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/out" 2>"$work/err"); then
        echo "startup.sh: $name failed:" >&2
        tail -n 5 "$work/err" >&2
        exit 1
    fi
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 )) $(tail -n 1 "$work/rss")" >>"$work/$name"
}

for (( i = 0; i < rounds; ++i )); do
    run quorvane 'q\n' ./quorvane --headless
    run reference '' ./raw_startup
done

# median COLUMN FILE
median() { cut -d' ' -f"$1" "$2" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

q_us=$(median 1 "$work/quorvane")
r_us=$(median 1 "$work/reference")
q_rss=$(median 2 "$work/quorvane")
r_rss=$(median 2 "$work/reference")
echo "start-up to the first headless frame and exit, $rounds interleaved rounds, medians:"
awk -v q="$q_us" -v r="$r_us" -v qm="$q_rss" -v rm="$r_rss" 'BEGIN {
    printf "  quorvane --headless (printf q)  %8.1f ms   peak RSS %7.1f MiB\n", q / 1000, qm / 1024
    printf "  raw_startup (reference)         %8.1f ms   peak RSS %7.1f MiB\n", r / 1000, rm / 1024
    printf "  ratio                           %8.2f\n", q / r
}'
