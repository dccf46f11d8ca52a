#!/usr/bin/env bash
# Requests per second of a hello-world service over HTTP, in one run, for the service built as
# it ships (importing its memory) and for the same source built with a memory of its own:
#   - `quorvane serve hello` with 4 workers and with 1 (every request a fresh instance);
#   - bench/services/node_server.mjs, Node's http running the same module per request through
#     its own WebAssembly, with the same env functions;
# all under wrk -t4 -c32 -d10s --latency with every connection closed, as our server does.
# Also the memory one worker costs: (RSS with 4 workers − RSS with 1) / 3, each after a warm-up,
# from two temporary installs, and the CPU time serve spent per request (all its threads), which
# a loaded machine changes far less than the requests per second. wrk runs on the same cores and
# closes a connection per request too, so its own CPU time per request is printed beside serve's,
# with the cores the two kept busy: how far the 4-worker run can climb is bounded by the cores
# left once wrk has its share. The 4- and 1-worker runs take
# turns for SERVICES_HTTP_ROUNDS rounds (default 3); each line gives the median run with the
# minimum and maximum beside it, and the ratio is that of the medians. Prints numbers; passes or
# fails nothing.
#
#   bench/services_http.sh [build dir]     (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
hello="$build/services/hello/build/hello.wasm"
asc="$here/node_modules/.bin/asc"
hello_sources="$build/guests/services/hello"
for need in "$build/quorvane" "$hello" "$asc" "$hello_sources/index.ts"; do
  [ -f "$need" ] || { echo "services_http: $need is missing; build the quorvane and guests targets" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "services_http: wrk is missing (tools/setup.sh installs it)" >&2; exit 1; }

duration=${SERVICES_HTTP_DURATION:-10s}
rounds=${SERVICES_HTTP_ROUNDS:-3}
clock_ticks=$(getconf CLK_TCK)
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The same service with a memory of its own: the build's copy of its sources, without --importMemory.
hello_own="$tmp/hello_own.wasm"
(cd "$hello_sources" && "$asc" index.ts -o "$hello_own" -O3 --runtime stub --initialMemory 20) \
  || { echo "services_http: building the own-memory hello failed" >&2; exit 1; }

# A folder with the executable and the service module `wasm` as hello, for `workers` workers on port 0.
install() {
  local dir=$1 workers=$2 wasm=$3
  mkdir -p "$dir/services/hello/build" "$dir/home"
  cp "$build/quorvane" "$build/libwebgpu_wrapper.so" "$dir/"
  cp "$wasm" "$dir/services/hello/build/hello.wasm"
  printf '[services.hello]\nport = 0\nworkers = %s\n' "$workers" > "$dir/quorvane.toml"
}

# Starts serve in `dir`; sets serve_pid and serve_port.
start_serve() {
  local dir=$1
  (cd "$dir" && HOME="$dir/home" RUST_LOG=warn,quorvane::serve=info exec ./quorvane serve hello 2> "$dir/err.txt") &
  serve_pid=$!
  pids+=("$serve_pid")
  for _ in $(seq 1 300); do
    serve_port=$(grep -o "started service 'hello' on port [0-9]*" "$dir/err.txt" 2>/dev/null | grep -o '[0-9]*$' || true)
    [ -n "$serve_port" ] && return 0
    sleep 0.1
  done
  echo "services_http: serve did not start:" >&2
  cat "$dir/err.txt" >&2
  exit 1
}

stop_serve() {
  kill -INT "$serve_pid"
  wait "$serve_pid" || true
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# User and system CPU time of the process so far, in clock ticks. The command name in field 2
# may hold spaces, so the fields are counted from its closing parenthesis.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# wrk's output for one run against `port`.
load() {
  wrk -t4 -c32 -d"$2" --latency -H 'Connection: close' "http://127.0.0.1:$1/hello" 2>&1
}

# As `load`, and sets wrk_seconds to the CPU time (user and system) wrk itself spent.
timed_load() {
  local times_file="$tmp/wrk_times" TIMEFORMAT='%U %S'
  { time load "$@" > "$tmp/wrk_out"; } 2> "$times_file"
  wrk_seconds=$(awk '{ print $1 + $2 }' "$times_file")
  cat "$tmp/wrk_out"
}

requests_per_second() { awk '/^Requests\/sec:/ { print $2 }' <<< "$1"; }

# "N requests/s, p50 X, p99 Y" from wrk's output.
summary() {
  local rps p50 p99 errors
  rps=$(requests_per_second "$1")
  p50=$(awk '$1 == "50%" { print $2 }' <<< "$1")
  p99=$(awk '$1 == "99%" { print $2 }' <<< "$1")
  errors=$(grep -E 'Non-2xx|Socket errors' <<< "$1" | tr -s ' ' | paste -sd ';' - || true)
  echo "${rps} requests/s, p50 ${p50}, p99 ${p99}${errors:+ ($errors)}"
}

# Requests/s of `quorvane serve` with `workers` workers running `wasm`, after a short warm-up;
# sets served (wrk's output), rss (KiB, after the warm-up), cpu_us and wrk_us (CPU microseconds
# per request served of serve and of wrk, over the measured run) and cores (the cores the two
# kept busy together).
serve_load() {
  local wasm=$1 workers=$2 dir ticks requests
  dir="$tmp/serve-$(basename "$wasm" .wasm)-$workers"
  rm -rf "$dir"
  install "$dir" "$workers" "$wasm"
  start_serve "$dir"
  load "$serve_port" 2s > /dev/null
  rss=$(rss_kib "$serve_pid")
  ticks=$(cpu_ticks "$serve_pid")
  local started=$EPOCHREALTIME
  timed_load "$serve_port" "$duration" > "$tmp/served"
  served=$(cat "$tmp/served")
  ticks=$(( $(cpu_ticks "$serve_pid") - ticks ))
  local elapsed
  elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  requests=$(awk '/ requests in / { print $1 }' <<< "$served")
  cpu_us=$(awk -v t="$ticks" -v hz="$clock_ticks" -v n="${requests:-0}" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }')
  wrk_us=$(awk -v s="$wrk_seconds" -v n="${requests:-0}" 'BEGIN { if (n > 0) printf "%.1f", s * 1e6 / n; else print "-" }')
  cores=$(awk -v t="$ticks" -v hz="$clock_ticks" -v s="$wrk_seconds" -v e="$elapsed" 'BEGIN { printf "%.1f", (t / hz + s) / e }')
  stop_serve
}

# "median (min X, max Y)" of numbers on stdin, one a line; of an even count the lower middle
# one, a run that happened.
spread() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit } printf "%s (min %s, max %s)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }

# wrk's output for the Node reference running `wasm`, after a short warm-up.
node_load() {
  local wasm=$1 port_file node_port=""
  port_file="$tmp/node-$(basename "$wasm" .wasm).port"
  node "$here/bench/services/node_server.mjs" "$wasm" > "$port_file" &
  local node_pid=$!
  pids+=("$node_pid")
  for _ in $(seq 1 100); do
    node_port=$(head -n1 "$port_file" 2>/dev/null || true)
    [ -n "$node_port" ] && break
    sleep 0.1
  done
  [ -n "$node_port" ] || { echo "services_http: the Node server did not start" >&2; exit 1; }
  load "$node_port" 2s > /dev/null
  load "$node_port" "$duration"
  kill "$node_pid"
}

echo "services_http: wrk -t4 -c32 -d$duration --latency -H 'Connection: close', hello service, $rounds rounds"
echo "  load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for variant in imported own; do
  if [ "$variant" = imported ]; then wasm=$hello; label="memory imported"; else wasm=$hello_own; label="memory of its own"; fi
  rps_one=() rps_four=() cpu_one=() cpu_four=() wrk_four=() cores_four=()
  for _ in $(seq 1 "$rounds"); do
    serve_load "$wasm" 4
    four=$served rss_four=$rss
    rps_four+=("$(requests_per_second "$four")") cpu_four+=("$cpu_us") wrk_four+=("$wrk_us") cores_four+=("$cores")
    serve_load "$wasm" 1
    one=$served rss_one=$rss
    rps_one+=("$(requests_per_second "$one")") cpu_one+=("$cpu_us")
  done
  theirs=$(node_load "$wasm")
  echo "  hello, $label:"
  echo "    quorvane serve (4 workers):         $(printf '%s\n' "${rps_four[@]}" | spread) requests/s"
  echo "      last run:                         $(summary "$four")"
  echo "      CPU per request:                  $(printf '%s\n' "${cpu_four[@]}" | spread) us"
  echo "      wrk's CPU per request:            $(printf '%s\n' "${wrk_four[@]}" | spread) us"
  echo "      cores busy (serve and wrk):       $(printf '%s\n' "${cores_four[@]}" | spread) of $(nproc)"
  echo "    quorvane serve (1 worker):          $(printf '%s\n' "${rps_one[@]}" | spread) requests/s"
  echo "      last run:                         $(summary "$one")"
  echo "      CPU per request:                  $(printf '%s\n' "${cpu_one[@]}" | spread) us"
  echo "    node http (instance per request):   $(summary "$theirs")"
  awk -v four="$rss_four" -v one="$rss_one" 'BEGIN {
    printf "    memory per worker:                  %.1f MiB (RSS %.1f MiB with 4 workers, %.1f MiB with 1, last round)\n",
           (four - one) / 3 / 1024, four / 1024, one / 1024 }'
  awk -v a="$(printf '%s\n' "${rps_four[@]}" | median)" -v b="$(requests_per_second "$theirs")" \
      -v c="$(printf '%s\n' "${rps_one[@]}" | median)" 'BEGIN {
    printf "    ratio:                              %.2fx Node'"'"'s requests/s (target 1.5x); 4 workers %.2fx 1 (target 2.5x)\n", a / b, a / c }'
done
echo "  load after: $(cut -d' ' -f1-3 /proc/loadavg)"
