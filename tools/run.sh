#!/usr/bin/env bash
# Starts the built runtime: a window when a display is available, else a headless console run.
set -euo pipefail
build=${1:-build}
exe="$build/quorvane"
if [ ! -x "$exe" ]; then
  echo "built: $(ls "$build"/test_* 2>/dev/null | wc -l) test programs; no quorvane executable in $build"
  exit 0
fi
if [ ! -f "$build/quorvane.wasm" ]; then
  echo "built: $exe and $(ls "$build"/test_* 2>/dev/null | wc -l) test programs"
  echo "no shell module beside it ($build/quorvane.wasm), so there is nothing to run yet"
  exit 0
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "no DISPLAY: running headless; type console commands, q to quit"
  exec "$exe" --headless
fi
exec "$exe"
