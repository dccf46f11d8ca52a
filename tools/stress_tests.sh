#!/usr/bin/env bash
# Runs a selection of the tests again and again on a busy machine and prints which failed and how
# often. A test that fails here and passes alone depends on how fast the machine is.
#
#   tools/stress_tests.sh [options] [REGEX]
#     -r N       rounds: every selected test runs once per round (default 5)
#     -j N       tests at once inside a round (default 4)
#     -b N       busy loops beside the tests (default 8; 0 for none)
#     -c N       run the tests and the busy loops on N cores only, through taskset
#                (default: all cores)
#     -L LABEL   select by ctest label as well (gpu, window, e2e, unit)
#     -B DIR     the build tree (default build)
#   REGEX is a ctest -R selection; without one, every test runs.
#
# Window tests need a display: without DISPLAY the rounds run under xvfb-run, as make test does.
# Each round's ctest output goes to DIR/stress/round-N.log.
set -euo pipefail

rounds=5 jobs=4 hogs=8 cores="" label="" build=build
while getopts "r:j:b:c:L:B:h" opt; do
  case "$opt" in
    r) rounds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    b) hogs=$OPTARG ;;
    c) cores=$OPTARG ;;
    L) label=$OPTARG ;;
    B) build=$OPTARG ;;
    *) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
regex=${1:-}

if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "stress_tests: no test tree in '$build' (build first: make build)" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
logs=$build/stress
mkdir -p "$logs"

ctest_args=(--output-on-failure -j "$jobs" --timeout 600)
[ -n "$regex" ] && ctest_args+=(-R "$regex")
[ -n "$label" ] && ctest_args+=(-L "$label")
runner=()
if [ -n "$cores" ]; then
  last=$((cores - 1))
  runner=(taskset -c "0-$last")
fi

# The busy loops share the tests' cores: on cores of their own they would load nothing.
hog_pids=()
stop_hogs() {
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_hogs EXIT
for ((i = 0; i < hogs; i++)); do
  if [ -n "$cores" ]; then
    taskset -c "0-$last" bash -c 'while :; do :; done' &
  else
    (while :; do :; done) &
  fi
  hog_pids+=($!)
done
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  runner=(xvfb-run -a -s "-screen 0 1920x1080x24" "${runner[@]}")
fi

echo "stress_tests: $rounds round(s) of '${regex:-every test}'${label:+ (label $label)}," \
     "$jobs at once, $hogs busy loop(s)${cores:+, on $cores core(s)}; logs in $logs"
declare -A failed=()
total_tests=0
for ((round = 1; round <= rounds; round++)); do
  log=$logs/round-$round.log
  start=$(date +%s)
  (cd "$build" && "${runner[@]}" ctest "${ctest_args[@]}") >"$log" 2>&1 || true
  # ctest lists each failed test once, after "The following tests FAILED:", as
  #   "<tab>  12 - name (Failed)".
  names=$(awk '/The following tests FAILED:/ {on = 1; next} on && /^[[:space:]]+[0-9]+ - / {
             sub(/^[[:space:]]+[0-9]+ - /, ""); sub(/ \([^)]*\)$/, ""); print }' "$log")
  count=$(grep -Eo '[0-9]+ tests failed out of [0-9]+|100% tests passed, 0 tests failed out of [0-9]+' "$log" |
          grep -Eo '[0-9]+$' | tail -1 || true)
  total_tests=${count:-$total_tests}
  n=0
  while IFS= read -r name; do
    [ -z "$name" ] && continue
    failed[$name]=$(( ${failed[$name]:-0} + 1 ))
    n=$((n + 1))
  done <<<"$names"
  echo "round $round: $n failed of ${count:-?} ($(( $(date +%s) - start )) s)"
done

if [ ${#failed[@]} -eq 0 ]; then
  echo "stress_tests: no failures in $rounds round(s) of ${total_tests} test(s)"
  exit 0
fi
echo "stress_tests: failures (times failed of $rounds rounds):"
for name in "${!failed[@]}"; do printf '%4d  %s\n' "${failed[$name]}" "$name"; done | sort -rn
exit 1
